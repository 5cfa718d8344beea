// Identifiers of API kinds and resources, and the URL paths built from them.
// Every path segment that comes from outside is validated and escaped.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/document.h"
#include "platform/json/json.h"
#include "platform/kube/types/gvk.h"

namespace platform::kube {

using Json = platform::json::Json;

GroupVersionKind GVKOf(const Json& obj);

// A name usable as one URL path segment: not empty, not "." or "..", no "/"
// or "%", no control characters.
core::Error ValidatePathSegment(std::string_view segment, std::string_view what);

// Percent-encodes everything but unreserved characters.
std::string EscapeQueryValue(std::string_view s);
std::string EscapePathSegment(std::string_view s);

// "/api/v1[/namespaces/<ns>]/<resource>[/<name>[/<subresource>]]" or the
// "/apis/<group>/<version>/..." form.
core::Result<std::string> ResourcePath(const GroupVersionResource& gvr, std::string_view ns,
                                       std::string_view name = "",
                                       std::string_view subresource = "");

using Query = std::vector<std::pair<std::string, std::string>>;
std::string EncodeQuery(const Query& query);

// Accessors for object metadata.
std::string NameOf(const Json& obj);
std::string NamespaceOf(const Json& obj);
std::string ResourceVersionOf(const Json& obj);
// "namespace/name", or "name" for cluster-scoped objects.
std::string KeyOf(const Json& obj);
// The same, read from an object kept as a Document.
std::string_view NameOf(platform::json::View obj);
std::string_view NamespaceOf(platform::json::View obj);
std::string_view ResourceVersionOf(platform::json::View obj);
std::string KeyOf(platform::json::View obj);
std::string MakeKey(std::string_view ns, std::string_view name);
std::pair<std::string, std::string> SplitKey(std::string_view key);

}  // namespace platform::kube
