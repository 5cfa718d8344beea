/*
 * Builds and searches immutable error nodes held by shared pointer, where a null pointer means
 * success. Wrapping links a new node to its cause and joining stores several errors as members, so
 * the results form a tree. Text is composed once at construction, while the kind and identity
 * tests walk the cause chain and recurse into members.
 */
#include "platform/core/error.h"

namespace platform::core {

std::string_view ErrorKindName(ErrorKind kind) {
  // There is no default case, so compilers that warn about unhandled enumerators can point out a
  // new kind. Some names differ from their enumerator: kServerError gives "InternalError" and
  // kUnavailable "ServiceUnavailable".
  switch (kind) {
    case ErrorKind::kUnknown:
      return "Unknown";
    case ErrorKind::kNotFound:
      return "NotFound";
    case ErrorKind::kAlreadyExists:
      return "AlreadyExists";
    case ErrorKind::kConflict:
      return "Conflict";
    case ErrorKind::kInvalid:
      return "Invalid";
    case ErrorKind::kBadRequest:
      return "BadRequest";
    case ErrorKind::kForbidden:
      return "Forbidden";
    case ErrorKind::kUnauthorized:
      return "Unauthorized";
    case ErrorKind::kExpired:
      return "Expired";
    case ErrorKind::kGone:
      return "Gone";
    case ErrorKind::kTooManyRequests:
      return "TooManyRequests";
    case ErrorKind::kTimeout:
      return "Timeout";
    case ErrorKind::kServerError:
      return "InternalError";
    case ErrorKind::kUnavailable:
      return "ServiceUnavailable";
    case ErrorKind::kMethodNotAllowed:
      return "MethodNotAllowed";
    case ErrorKind::kUnsupportedMediaType:
      return "UnsupportedMediaType";
    case ErrorKind::kRequestEntityTooLarge:
      return "RequestEntityTooLarge";
    case ErrorKind::kCanceled:
      return "Canceled";
    case ErrorKind::kDeadlineExceeded:
      return "DeadlineExceeded";
    case ErrorKind::kTerminal:
      return "Terminal";
    case ErrorKind::kStalled:
      return "Stalled";
  }
  // Reached only by a value that matches no enumerator.
  return "Unknown";
}

Error Error::New(std::string text, ErrorKind kind) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->kind = kind;
  return Error(std::move(impl));
}

Error Error::WithDetail(std::string text, ErrorKind kind, std::shared_ptr<const ErrorDetail> d) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->kind = kind;
  impl->detail = std::move(d);
  return Error(std::move(impl));
}

// The new node has no kind of its own, so kind() falls through to that of the cause.
Error Error::Wrap(const Error& cause, std::string context) {
  return WrapKind(cause, std::move(context), ErrorKind::kUnknown);
}

Error Error::WrapKind(const Error& cause, std::string context, ErrorKind kind) {
  // Success stays success, so callers may wrap a result without testing it first.
  if (!cause) return Error();
  auto impl = std::make_shared<Impl>();
  impl->text = context.empty() ? cause.text() : context + ": " + cause.text();
  impl->kind = kind;
  impl->cause = cause;
  return Error(std::move(impl));
}

// Unlike WrapKind, this does not test the cause: the result is an error even when the cause is
// empty.
Error Error::Wrapping(std::string text, const Error& cause,
                      std::shared_ptr<const ErrorDetail> detail) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->detail = std::move(detail);
  impl->cause = cause;
  return Error(std::move(impl));
}

Error Error::Join(const std::vector<Error>& errs, std::string_view sep) {
  std::vector<Error> kept;
  for (const Error& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return Error();
  // A lone error is returned as the same node, which keeps its text and kind and lets Is(other)
  // match it by identity.
  if (kept.size() == 1) return kept.front();
  auto impl = std::make_shared<Impl>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) impl->text += sep;
    impl->text += kept[i].text();
  }
  impl->members = std::move(kept);
  return Error(std::move(impl));
}

Error Error::Aggregate(const std::vector<Error>& errs) {
  Error joined = Join(errs, ", ");
  // Success, or a lone error without members, goes back without brackets.
  if (!joined || joined.members().empty()) return joined;
  // Nodes are const and may be shared by other Errors, so the brackets go into a copy. The copy
  // keeps the members, and with them the kind and detail searches.
  auto impl = std::make_shared<Impl>(*joined.impl_);
  impl->text = "[" + impl->text + "]";
  return Error(std::move(impl));
}

const std::string& Error::text() const {
  // The function returns a reference, so success needs a string that outlives the call.
  static const std::string kEmpty;
  return impl_ ? impl_->text : kEmpty;
}

// Follows causes only and does not look into members: a plain join of a kConflict error reports
// kUnknown here, although Is(ErrorKind::kConflict) is true for it.
ErrorKind Error::kind() const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    if (p->kind != ErrorKind::kUnknown) return p->kind;
  }
  return ErrorKind::kUnknown;
}

// Each node on the cause chain is tested along with its members, so a kind is found below a join
// that was itself wrapped.
bool Error::Is(ErrorKind kind) const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    if (p->kind == kind) return true;
    for (const Error& m : p->members) {
      if (m.Is(kind)) return true;
    }
  }
  return false;
}

bool Error::Is(const Error& other) const {
  // An empty error matches only another empty one.
  if (!other) return !impl_;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    // Compares nodes, not contents: two errors built separately from the same text and kind do not
    // match, while copies of one Error do.
    if (p == other.impl_.get()) return true;
    for (const Error& m : p->members) {
      if (m.Is(other)) return true;
    }
  }
  return false;
}

Error Error::cause() const { return impl_ ? impl_->cause : Error(); }

const std::vector<Error>& Error::members() const {
  static const std::vector<Error> kNone;
  return impl_ ? impl_->members : kNone;
}

}  // namespace platform::core
