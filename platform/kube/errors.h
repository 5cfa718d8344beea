// API errors: a failed request becomes an Error whose kind follows the
// Status reason (NotFound, Conflict, ...) and whose detail carries the Status.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/json/json.h"
#include "platform/kube/types/gvk.h"
#include "platform/kube/types/status.h"

namespace platform::kube {

// The kind for a Status reason, falling back to the HTTP code.
core::ErrorKind KindForStatus(std::string_view reason, int code);

// An error for a non-2xx answer. The body is decoded as a Status when it is
// one; otherwise a Status is synthesised from the code (plain "404 page not
// found" bodies count as NotFound).
core::Error ErrorFromResponse(int code, std::string_view body);

// An error for a Status object seen outside an HTTP answer (watch ERROR events).
core::Error ErrorFromStatus(const platform::json::Json& status);

// "deployments.apps", or "configmaps" for the core group.
std::string QualifiedResource(const GroupVersionResource& gvr);

// The errors an API server answers with, with its texts and Status details,
// for readers and fakes that answer without a server.
core::Error NewNotFound(const GroupVersionResource& gvr, std::string_view name);
core::Error NewAlreadyExists(const GroupVersionResource& gvr, std::string_view name);
// "Operation cannot be fulfilled on <resource> "<name>": <why>".
core::Error NewConflict(const GroupVersionResource& gvr, std::string_view name,
                        std::string_view why);

// The Status detail of an error, or nullptr.
const Status* StatusOf(const core::Error& err);

// A kind or resource that discovery does not list ("no matches for kind ...").
// It is an error of its own, not the API's NotFound: nothing was asked of the
// object, so nobody may conclude that it is gone.
class NoKindMatchDetail : public core::ErrorDetail {};
core::Error NoKindMatchError(std::string text);
inline bool IsNoKindMatch(const core::Error& e) { return e.Find<NoKindMatchDetail>() != nullptr; }

inline bool IsNotFound(const core::Error& e) { return e.Is(core::ErrorKind::kNotFound); }
inline bool IsConflict(const core::Error& e) { return e.Is(core::ErrorKind::kConflict); }
inline bool IsAlreadyExists(const core::Error& e) { return e.Is(core::ErrorKind::kAlreadyExists); }
inline bool IsGone(const core::Error& e) {
  return e.Is(core::ErrorKind::kExpired) || e.Is(core::ErrorKind::kGone);
}

}  // namespace platform::kube
