#include "pkg/runtime/acl/acl.h"

namespace pkg::runtime::acl {
namespace {

struct AccessDenied : platform::core::ErrorDetail {};

}  // namespace

platform::core::Error AccessDeniedError(std::string text) {
  return platform::core::Error::WithDetail(std::move(text), platform::core::ErrorKind::kForbidden,
                                           std::make_shared<AccessDenied>());
}

bool IsAccessDenied(const platform::core::Error& err) {
  return err.Find<AccessDenied>() != nullptr;
}

}  // namespace pkg::runtime::acl
