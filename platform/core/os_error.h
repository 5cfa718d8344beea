// Operating-system failures in the system's text form: "open /x: no such
// file or directory". The errno stays available to callers.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::core {

// Carried by errors made with OsError, so callers can branch on the errno.
struct OsErrorDetail : ErrorDetail {
  explicit OsErrorDetail(int e) : err(e) {}
  int err;
};

// The errno's message with a lower-case first letter ("permission denied").
inline std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// "<op> <path>: <errno text>", kind kNotFound for ENOENT.
inline Error OsError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error::WithDetail(std::move(text),
                           err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnknown,
                           std::make_shared<OsErrorDetail>(err));
}

// The errno carried by an OsError anywhere in the chain, or 0.
inline int OsErrno(const Error& e) {
  const auto* d = e.Find<OsErrorDetail>();
  return d ? d->err : 0;
}

}  // namespace platform::core
