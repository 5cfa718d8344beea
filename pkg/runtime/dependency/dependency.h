// Orders objects so that each comes after the objects it depends on.
#pragma once

#include <vector>

#include "pkg/apis/meta/meta.h"

namespace pkg::runtime::dependency {

using pkg::apis::meta::NamespacedObjectReference;

// An object that names the objects it depends on.
class Dependent {
 public:
  virtual ~Dependent() = default;
  virtual std::string GetName() const = 0;
  virtual std::string GetNamespace() const = 0;
  virtual std::vector<NamespacedObjectReference> GetDependsOn() const = 0;
};

// The vertices in dependency order, or "circular dependency detected: ..."
// with the path that closes the cycle. Dependencies without a namespace are
// in the namespace of the object that declares them.
platform::core::Result<std::vector<NamespacedObjectReference>> Sort(
    const std::vector<const Dependent*>& objects);

}  // namespace pkg::runtime::dependency
