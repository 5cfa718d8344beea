/*
 * Builds each cache error once, on first use, and returns copies of it; a CacheErrorReason detail
 * carries the machine-readable reason, while the error kind gives the general category.
 */
#include "pkg/cache/errors.h"

#include <memory>

namespace pkg::cache {

using platform::core::Error;
using platform::core::ErrorKind;

Error ErrNotFound() {
  static const Error err =
      Error::WithDetail("object not found", ErrorKind::kNotFound,
                        std::make_shared<CacheErrorReason>("NotFound", "object not found"));
  return err;
}

Error ErrInvalidSize() {
  static const Error err =
      Error::WithDetail("invalid size", ErrorKind::kInvalid,
                        std::make_shared<CacheErrorReason>("InvalidSize", "invalid size"));
  return err;
}

}  // namespace pkg::cache
