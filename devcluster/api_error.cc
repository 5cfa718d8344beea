/*
 * Builds the errors an API server answers with and turns errors back into status bodies. Most
 * helpers go through MakeError, which attaches an ApiStatus to an Error; StatusOf later takes that
 * status out again, or derives one from the error kind when none is attached. Validation code
 * describes single fields with the Field functions, and Invalid gathers those causes into one 422
 * error. The code and reason chosen here also decide the kind that callers test for.
 */
#include "devcluster/api_error.h"

#include <charconv>
#include <memory>

#include "platform/core/strings.h"
#include "platform/kube/types/status.h"

namespace devcluster {

// Metadata is written last, so it replaces any the base class has put there.
Json ApiStatus::ToJson() const {
  Json j = Status::ToJson();
  j["metadata"] = metadata;
  return j;
}

// An attached ApiStatus wins and is returned as a copy, unchanged. Other errors start as a 500
// with the error's text, and the switch refines code and reason; a kind not listed there stays a
// 500 without a reason.
ApiStatus StatusOf(const Error& err) {
  if (const auto* s = err.Find<ApiStatus>()) return *s;
  ApiStatus s;
  s.code = 500;
  s.message = err.text();
  // Errors of the merge library: the kind gives code and reason.
  using K = platform::core::ErrorKind;
  switch (err.kind()) {
    case K::kConflict:
      s.code = 409;
      s.reason = "Conflict";
      break;
    case K::kInvalid:
      s.code = 422;
      s.reason = "Invalid";
      break;
    case K::kBadRequest:
      s.code = 400;
      s.reason = "BadRequest";
      break;
    case K::kNotFound:
      s.code = 404;
      s.reason = "NotFound";
      break;
    case K::kForbidden:
      s.code = 403;
      s.reason = "Forbidden";
      break;
    default:
      break;
  }
  // The merge library's errors carry their details.
  if (const auto* d = err.Find<platform::kube::Status>()) s.details = d->details;
  return s;
}

// The reason is looked at before the code because one code can stand for two kinds: 409 is both
// AlreadyExists and Conflict. The code decides only when the reason is not in the list, as with
// 405, and what is left counts as a server error.
static platform::core::ErrorKind KindFor(int code, const std::string& reason) {
  using K = platform::core::ErrorKind;
  if (reason == "NotFound") return K::kNotFound;
  if (reason == "AlreadyExists") return K::kAlreadyExists;
  if (reason == "Conflict") return K::kConflict;
  if (reason == "Invalid") return K::kInvalid;
  if (reason == "BadRequest") return K::kBadRequest;
  if (reason == "Forbidden") return K::kForbidden;
  if (reason == "Expired") return K::kExpired;
  if (code == 429) return K::kTooManyRequests;
  if (code == 405) return K::kMethodNotAllowed;
  if (code == 404) return K::kNotFound;
  return K::kServerError;
}

// The text is copied and the kind worked out in statements of their own, before the status is
// moved into the error. Reading the reason within the final call could touch a pointer already
// moved from, as argument order is not fixed.
Error MakeError(int code, std::string reason, std::string message, Json details) {
  auto s = std::make_shared<ApiStatus>();
  s->code = code;
  s->reason = std::move(reason);
  s->message = std::move(message);
  s->details = std::move(details);
  std::string text = s->message;
  auto kind = KindFor(code, s->reason);
  return Error::WithDetail(std::move(text), kind, std::move(s));
}

Json Details(const std::string& name, const std::string& group, const std::string& kind) {
  return platform::kube::StatusDetails(name, group, kind);
}

std::string GoQuote(const std::string& s) { return platform::core::Quote(s); }

// For "pods" and "web" the message is: pods "web" not found. The resource is passed where Details
// takes a kind, unlike in Invalid, which passes the real kind.
Error NotFound(const std::string& qres, const std::string& group, const std::string& resource,
               const std::string& name) {
  return MakeError(404, "NotFound", qres + " " + GoQuote(name) + " not found",
                   Details(name, group, resource));
}

Error AlreadyExists(const std::string& qres, const std::string& group, const std::string& resource,
                    const std::string& name) {
  return MakeError(409, "AlreadyExists", qres + " " + GoQuote(name) + " already exists",
                   Details(name, group, resource));
}

// Shares code 409 with AlreadyExists; the reason is what keeps the two apart in KindFor.
Error Conflict(const std::string& qres, const std::string& group, const std::string& resource,
               const std::string& name, const std::string& why) {
  return MakeError(409, "Conflict",
                   "Operation cannot be fulfilled on " + qres + " " + GoQuote(name) + ": " + why,
                   Details(name, group, resource));
}

Error BadRequest(std::string message) { return MakeError(400, "BadRequest", std::move(message)); }

// Has no reason, so KindFor falls through to a server error.
Error InternalError(std::string message) { return MakeError(500, "", std::move(message)); }

// The message and the cause list treat duplicates differently. Two causes that both read
// "spec.name: Required value" appear once in the message, without brackets, yet stay two entries
// in the details. Two different texts are put in brackets with a comma between them, and with no
// causes the message ends at "is invalid".
Error Invalid(const std::string& qkind, const std::string& group, const std::string& kind,
              const std::string& name, const std::vector<StatusCause>& causes) {
  std::vector<std::string> texts;
  Json jcauses = Json::array();
  for (const auto& c : causes) {
    std::string text = c.field.empty() ? c.message : c.field + ": " + c.message;
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
    Json jc = Json::object();
    jc["reason"] = c.reason;
    jc["message"] = c.message;
    jc["field"] = c.field;
    jcauses.push_back(jc);
  }
  std::string msg = qkind + " " + GoQuote(name) + " is invalid";
  if (texts.size() == 1) {
    msg += ": " + texts[0];
  } else if (texts.size() > 1) {
    msg += ": [" + platform::core::Join(texts, ", ") + "]";
  }
  Json d = Details(name, group, kind);
  if (!name.empty()) d["name"] = name;
  d["causes"] = jcauses;
  return MakeError(422, "Invalid", msg, d);
}

Error Forbidden(const std::string& message, Json details) {
  return MakeError(403, "Forbidden", message, std::move(details));
}

Error MethodNotAllowed(std::string message, Json details) {
  return MakeError(405, "MethodNotAllowed", std::move(message), std::move(details));
}

// Does not use MakeError because it needs the plain_text flag, and because the body ends in a
// newline that the error's own text leaves out.
Error PageNotFound() {
  auto s = std::make_shared<ApiStatus>();
  s->code = 404;
  s->message = "404 page not found\n";
  s->plain_text = true;
  return Error::WithDetail("404 page not found", platform::core::ErrorKind::kNotFound, s);
}

Error Expired(std::string message) { return MakeError(410, "Expired", std::move(message)); }

// The value goes in as given, so callers quote strings themselves: "-1" with the detail "must be
// positive" gives "Invalid value: -1: must be positive".
StatusCause FieldInvalid(const std::string& field, const std::string& value,
                         const std::string& detail) {
  std::string msg = "Invalid value: " + value;
  if (!detail.empty()) msg += ": " + detail;
  return {"FieldValueInvalid", msg, field};
}

StatusCause FieldRequired(const std::string& field, const std::string& detail) {
  return {"FieldValueRequired", detail.empty() ? "Required value" : "Required value: " + detail,
          field};
}

StatusCause FieldForbidden(const std::string& field, const std::string& detail) {
  return {"FieldValueForbidden", detail.empty() ? "Forbidden" : "Forbidden: " + detail, field};
}

// Quotes the supported values here but not the rejected one, which must arrive already formatted.
StatusCause FieldNotSupported(const std::string& field, const std::string& value,
                              const std::vector<std::string>& supported) {
  std::vector<std::string> quoted;
  for (const auto& s : supported) quoted.push_back(GoQuote(s));
  return {
      "FieldValueNotSupported",
      "Unsupported value: " + value + ": supported values: " + platform::core::Join(quoted, ", "),
      field};
}

// Only words the message; the caller has compared the length, and the limit is in bytes, not
// characters.
StatusCause FieldTooLong(const std::string& field, int max) {
  return {"FieldValueTooLong", "Too long: may not be more than " + std::to_string(max) + " bytes",
          field};
}

platform::core::Result<int64_t> ParseIntParameter(const std::string& text) {
  int64_t value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // Go accepts a leading sign of either kind, but only one.
  if (end - begin > 1 && *begin == '+' && begin[1] != '-') ++begin;
  // from_chars takes a minus but no plus, hence the skip above. "+5" gives 5, while "+-5" keeps
  // its plus and fails, as does a lone "+".
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // Out of range is reported only if the digits reach the end of the text. A number that is too
  // long and also has a trailing letter falls to the syntax error below, as does empty text.
  if (ec == std::errc::result_out_of_range && ptr == end) {
    return BadRequest("strconv.ParseInt: parsing " + GoQuote(text) + ": value out of range");
  }
  if (ec != std::errc() || ptr != end || begin == end) {
    return BadRequest("strconv.ParseInt: parsing " + GoQuote(text) + ": invalid syntax");
  }
  return value;
}

}  // namespace devcluster
