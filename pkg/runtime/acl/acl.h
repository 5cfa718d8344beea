// Access control between namespaces.
#pragma once

#include <string>

#include "pkg/apis/acl/acl.h"
#include "platform/core/error.h"
#include "platform/kube/client.h"

namespace pkg::runtime::acl {

// Forbids references to other namespaces altogether when set.
struct Options {
  bool NoCrossNamespaceRefs = false;
};

// The error raised when a reference to another namespace is refused; its text
// is the given text. Testable with IsAccessDenied.
platform::core::Error AccessDeniedError(std::string text);
bool IsAccessDenied(const platform::core::Error& err);

// Decides whether an object in `referrer_namespace` may use the object
// (`ns`, `name`) that allows access to the namespaces `access_from` selects.
// The same namespace (or an empty `ns`) is always allowed; otherwise the
// referrer's Namespace labels must match one selector. A refusal is an
// AccessDeniedError; a failed Namespace read or selector passes through.
class Authorization {
 public:
  explicit Authorization(platform::kube::Reader& reader) : reader_(reader) {}
  platform::core::Error HasAccessToRef(const platform::core::Context& ctx,
                                       const std::string& referrer_namespace, const std::string& ns,
                                       const std::string& name,
                                       const pkg::apis::acl::AccessFrom* access_from);

 private:
  platform::kube::Reader& reader_;
};

}  // namespace pkg::runtime::acl
