/*
 * Converts Kubernetes failures into typed errors. HTTP answers, ERROR events of a watch and errors
 * built locally by the New functions meet in FromStatusObject, which parses the Status, fills in a
 * missing message and picks the kind. The reason decides the kind when it is known, and the HTTP
 * code decides otherwise. The parsed Status stays attached to the error, where StatusOf finds it.
 */
#include "platform/kube/errors.h"

#include <fmt/format.h>

#include <memory>

#include "platform/json/json.h"

namespace platform::kube {
namespace {

using core::Error;
using core::ErrorKind;
using Json = platform::json::Json;

struct ReasonKind {
  std::string_view reason;
  ErrorKind kind;
};

// Reasons separate cases that share a code: AlreadyExists and Conflict are both 409, Expired and
// Gone both 410. The match is exact, and an unlisted reason falls through to KindForCode.
constexpr ReasonKind kReasons[] = {
    {"NotFound", ErrorKind::kNotFound},
    {"AlreadyExists", ErrorKind::kAlreadyExists},
    {"Conflict", ErrorKind::kConflict},
    {"Invalid", ErrorKind::kInvalid},
    {"BadRequest", ErrorKind::kBadRequest},
    {"Forbidden", ErrorKind::kForbidden},
    {"Unauthorized", ErrorKind::kUnauthorized},
    {"Expired", ErrorKind::kExpired},
    {"Gone", ErrorKind::kGone},
    {"TooManyRequests", ErrorKind::kTooManyRequests},
    {"Timeout", ErrorKind::kTimeout},
    {"ServerTimeout", ErrorKind::kTimeout},
    {"InternalError", ErrorKind::kServerError},
    {"ServiceUnavailable", ErrorKind::kUnavailable},
    {"MethodNotAllowed", ErrorKind::kMethodNotAllowed},
    {"UnsupportedMediaType", ErrorKind::kUnsupportedMediaType},
    {"RequestEntityTooLarge", ErrorKind::kRequestEntityTooLarge},
};

// Fallback when the reason is absent or unknown. A bare 409 becomes kConflict, since the code
// alone cannot show that the object already exists. Codes without a case split at 500: 502 gives
// kServerError, 418 gives kUnknown.
ErrorKind KindForCode(int code) {
  switch (code) {
    case 400:
      return ErrorKind::kBadRequest;
    case 401:
      return ErrorKind::kUnauthorized;
    case 403:
      return ErrorKind::kForbidden;
    case 404:
      return ErrorKind::kNotFound;
    case 405:
      return ErrorKind::kMethodNotAllowed;
    case 409:
      return ErrorKind::kConflict;
    case 410:
      return ErrorKind::kGone;
    case 413:
      return ErrorKind::kRequestEntityTooLarge;
    case 415:
      return ErrorKind::kUnsupportedMediaType;
    case 422:
      return ErrorKind::kInvalid;
    case 429:
      return ErrorKind::kTooManyRequests;
    case 503:
      return ErrorKind::kUnavailable;
    case 504:
      return ErrorKind::kTimeout;
    default:
      return code >= 500 ? ErrorKind::kServerError : ErrorKind::kUnknown;
  }
}

// Text for answers that bring no message. A code without its own case is named in the text: 400
// gives "the server rejected our request for an unknown reason (code 400)".
std::string DefaultMessage(int code) {
  switch (code) {
    case 401:
      return "Unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "the server could not find the requested resource";
    case 409:
      return "the server reported a conflict";
    case 410:
      return "the requested resource is no longer available";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be "
             "processing the request";
    default:
      return code >= 500
                 ? fmt::format(
                       "an error on the server has prevented the request from succeeding (code {})",
                       code)
                 : fmt::format("the server rejected our request for an unknown reason (code {})",
                               code);
  }
}

Error FromStatusObject(const Json& status, int code_hint) {
  auto detail = std::make_shared<Status>(Status::FromJson(status, code_hint));
  // Filled in before the text is copied, so the error and its attached Status carry the same
  // message.
  if (detail->message.empty()) detail->message = DefaultMessage(detail->code);
  ErrorKind kind = KindForStatus(detail->reason, detail->code);
  // A separate copy is needed because detail is moved in the call below, and the order in which
  // arguments are evaluated is not fixed.
  std::string text = detail->message;
  return Error::WithDetail(std::move(text), kind, std::move(detail));
}

}  // namespace

ErrorKind KindForStatus(std::string_view reason, int code) {
  for (const auto& rk : kReasons) {
    if (rk.reason == reason) return rk.kind;
  }
  return KindForCode(code);
}

Error ErrorFromResponse(int code, std::string_view body) {
  // A default Error means success, so callers can pass on any answer without checking the code
  // first.
  if (code >= 200 && code < 300) return {};
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json::StringField(parsed, "kind") == "Status") return FromStatusObject(parsed, code);
  // Reached when the body is not a Status, such as an HTML page from a proxy. The body's text is
  // not carried over; a 502 gets the default message for its code.
  Json synthetic = {{"kind", "Status"},
                    {"apiVersion", "v1"},
                    {"metadata", Json::object()},
                    {"status", "Failure"},
                    {"message", DefaultMessage(code)},
                    {"code", code}};
  return FromStatusObject(synthetic, code);
}

Error ErrorFromStatus(const Json& status) {
  if (!status.is_object()) return Error::New("unexpected watch error event");
  // A Status without a code counts as 500, so with no known reason either it is treated as a
  // server error.
  return FromStatusObject(status, static_cast<int>(json::IntField(status, "code", 500)));
}

std::string QualifiedResource(const GroupVersionResource& gvr) {
  // For example, "deployments" in group "apps" gives "deployments.apps", while core "pods" stays
  // "pods".
  return gvr.group.empty() ? gvr.resource : gvr.resource + "." + gvr.group;
}

namespace {
Error NewObjectError(const GroupVersionResource& gvr, std::string_view name, int code,
                     std::string_view reason, std::string message) {
  Status status;
  status.code = code;
  status.reason = reason;
  status.message = std::move(message);
  status.details = StatusDetails(name, gvr.group, gvr.resource);
  // Going through JSON sends local errors down the same path as server answers, so kind and detail
  // are derived in the same way.
  return ErrorFromStatus(status.ToJson());
}
}  // namespace

// Produces text such as: pods "web" not found.
Error NewNotFound(const GroupVersionResource& gvr, std::string_view name) {
  return NewObjectError(gvr, name, 404, "NotFound",
                        fmt::format("{} \"{}\" not found", QualifiedResource(gvr), name));
}

Error NewAlreadyExists(const GroupVersionResource& gvr, std::string_view name) {
  return NewObjectError(gvr, name, 409, "AlreadyExists",
                        fmt::format("{} \"{}\" already exists", QualifiedResource(gvr), name));
}

// Shares code 409 with NewAlreadyExists; the reason string is what gives the two different kinds.
Error NewConflict(const GroupVersionResource& gvr, std::string_view name, std::string_view why) {
  return NewObjectError(gvr, name, 409, "Conflict",
                        fmt::format("Operation cannot be fulfilled on {} \"{}\": {}",
                                    QualifiedResource(gvr), name, why));
}

// The result points at the detail attached to the error, so keep the error alive while using it.
const Status* StatusOf(const Error& err) { return err.Find<Status>(); }

// The kind is just kUnknown, so the attached NoKindMatchDetail is what sets this error apart from
// other unknown ones.
core::Error NoKindMatchError(std::string text) {
  return core::Error::WithDetail(std::move(text), core::ErrorKind::kUnknown,
                                 std::make_shared<NoKindMatchDetail>());
}

}  // namespace platform::kube
