// Variables given to an evaluation: a name-to-value lookup.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/cel/value.h"

namespace platform::cel {

class Activation {
 public:
  virtual ~Activation() = default;
  // True and *out set when the variable exists.
  virtual bool Find(std::string_view name, Value* out) const = 0;
  // True when some variable name contains a "." (qualified names are then
  // tried before field selection).
  virtual bool HasQualifiedNames() const { return false; }
};

// The top-level fields of a JSON object as variables. The object must
// outlive the evaluation and every value it returns.
class JsonActivation : public Activation {
 public:
  // With `dotted_names`, members whose names contain "." are found by
  // qualified references ("a.b" names the member "a.b" before selecting "b"
  // from "a"). Kubernetes objects have no such members, and skipping the
  // extra lookup keeps evaluation fast.
  explicit JsonActivation(const Json& object, bool dotted_names = false)
      : object_(object), dotted_names_(dotted_names) {}
  bool Find(std::string_view name, Value* out) const override;
  bool HasQualifiedNames() const override { return dotted_names_; }

 private:
  const Json& object_;
  bool dotted_names_;
};

// Variables held as values.
class MapActivation : public Activation {
 public:
  void Set(std::string name, Value v);
  bool Find(std::string_view name, Value* out) const override;
  bool HasQualifiedNames() const override { return qualified_; }

 private:
  std::map<std::string, Value, std::less<>> vars_;
  bool qualified_ = false;
};

}  // namespace platform::cel
