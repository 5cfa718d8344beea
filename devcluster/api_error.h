// Errors the API answers with, as Kubernetes Status objects: the HTTP code,
// reason, message and details travel inside a core::Error so that every
// layer passes them on as values.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/json/json.h"
#include "platform/kube/types/status.h"

namespace devcluster {

using Json = platform::json::Json;
using platform::core::Error;

using platform::kube::StatusCause;

// The Status the server answers with, and how it is sent.
class ApiStatus : public platform::kube::Status {
 public:
  ApiStatus() { code = 500; }
  Json metadata = Json::object();
  int retry_after = 0;
  bool plain_text = false;  // body is `message` as text/plain (404 page, 429 of flow control)

  Json ToJson() const;
};

// The Status carried by err, or a 500 built from its text.
ApiStatus StatusOf(const Error& err);

Error MakeError(int code, std::string reason, std::string message, Json details = nullptr);

// The identity parts of a details object: name, group (omitted when empty), kind.
Json Details(const std::string& name, const std::string& group, const std::string& kind);

Error NotFound(const std::string& qualified_resource, const std::string& group,
               const std::string& resource, const std::string& name);
Error AlreadyExists(const std::string& qualified_resource, const std::string& group,
                    const std::string& resource, const std::string& name);
Error Conflict(const std::string& qualified_resource, const std::string& group,
               const std::string& resource, const std::string& name, const std::string& why);
Error BadRequest(std::string message);
Error InternalError(std::string message);  // no reason: "any internal error"
// 422 with one cause per field error. kind_label is "<qkind>" or "" for patch errors.
Error Invalid(const std::string& qualified_kind, const std::string& group, const std::string& kind,
              const std::string& name, const std::vector<StatusCause>& causes);
Error Forbidden(const std::string& message, Json details);
Error MethodNotAllowed(std::string message, Json details);
Error PageNotFound();  // plain-text 404 for paths nothing serves
Error Expired(std::string message);

// A field error cause in the server's wording, e.g.
// FieldInvalid("metadata.name", "\"x\"", "must be ...").
StatusCause FieldInvalid(const std::string& field, const std::string& value,
                         const std::string& detail);
StatusCause FieldRequired(const std::string& field, const std::string& detail);
StatusCause FieldForbidden(const std::string& field, const std::string& detail);
StatusCause FieldNotSupported(const std::string& field, const std::string& value,
                              const std::vector<std::string>& supported);
StatusCause FieldTooLong(const std::string& field, int max);

// Go's %q of a string.
std::string GoQuote(const std::string& s);

// An integer query parameter read as Go's strconv.ParseInt does; its errors
// are the 400 the server answers with.
platform::core::Result<int64_t> ParseIntParameter(const std::string& text);

}  // namespace devcluster
