// Errors as values: an Error carries its text, an optional kind that callers
// test, an optional typed detail, and the error it wraps. An empty Error means
// success. Wrapping reads "context: cause" and the cause stays testable.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::core {

// Kinds that callers branch on. Most map onto Kubernetes API status reasons.
enum class ErrorKind {
  kUnknown = 0,
  kNotFound,
  kAlreadyExists,
  kConflict,
  kInvalid,
  kBadRequest,
  kForbidden,
  kUnauthorized,
  kExpired,
  kGone,
  kTooManyRequests,
  kTimeout,
  kServerError,
  kUnavailable,
  kMethodNotAllowed,
  kUnsupportedMediaType,
  kRequestEntityTooLarge,
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kTerminal,          // not worth retrying: configuration errors and the like
  kStalled,
};

std::string_view ErrorKindName(ErrorKind kind);

// Typed payloads attached to an error (a Kubernetes Status, an HTTP response,
// ...). Find them with Error::Find<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with text and kind.
  static Error New(std::string text, ErrorKind kind = ErrorKind::kUnknown);
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // A new error that carries a typed detail.
  static Error WithDetail(std::string text, ErrorKind kind, std::shared_ptr<const ErrorDetail> d);

  // "context: cause". Wrapping success gives success.
  static Error Wrap(const Error& cause, std::string context);
  template <typename... Args>
  static Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
  }
  // Wrap with a kind of its own on top of the cause's kinds.
  static Error WrapKind(const Error& cause, std::string context, ErrorKind kind);

  // An error with a text of its own that still wraps `cause` (Is and Find
  // see through it), for messages that are not "context: cause".
  static Error Wrapping(std::string text, const Error& cause,
                        std::shared_ptr<const ErrorDetail> detail = nullptr);

  // Several errors as one; texts joined by "\n" unless a separator is given.
  // Success members are dropped; joining nothing gives success.
  static Error Join(const std::vector<Error>& errs, std::string_view sep = "\n");
  // The aggregate form: "e" for one error, "[e1, e2]" for several; members
  // stay testable.
  static Error Aggregate(const std::vector<Error>& errs);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The whole text, including the wrapped causes.
  const std::string& text() const;
  // The kind of the outermost error that has one, else kUnknown.
  ErrorKind kind() const;
  // True when this error or anything it wraps or joins has the kind.
  bool Is(ErrorKind kind) const;
  // True when this error is `other` or wraps or joins it (identity).
  bool Is(const Error& other) const;
  // The wrapped error (empty when none).
  Error cause() const;
  // The members of a joined error (empty when not joined).
  const std::vector<Error>& members() const;

  // The first detail of type T in the chain, or nullptr.
  template <typename T>
  const T* Find() const;

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

struct Error::Impl {
  std::string text;  // full text
  ErrorKind kind = ErrorKind::kUnknown;
  std::shared_ptr<const ErrorDetail> detail;
  Error cause;
  std::vector<Error> members;
};

template <typename T>
const T* Error::Find() const {
  for (const Impl* p = impl_.get(); p != nullptr;) {
    if (auto* d = dynamic_cast<const T*>(p->detail.get())) return d;
    for (const Error& m : p->members) {
      if (auto* d = m.Find<T>()) return d;
    }
    p = p->cause.impl_.get();
  }
  return nullptr;
}

// The text of an error, "<nil>" for success; for logs and tests.
inline std::string ToString(const Error& e) { return e ? e.text() : std::string("<nil>"); }

}  // namespace platform::core

template <>
struct fmt::formatter<platform::core::Error> : fmt::formatter<std::string_view> {
  auto format(const platform::core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(platform::core::ToString(e), ctx);
  }
};
