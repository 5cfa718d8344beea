/*
 * Turns resource identifiers into request paths and query strings, and reads names and keys out of
 * object metadata. ResourcePath passes each part through ValidatePathSegment before it is escaped
 * and appended, so a bad part yields an error instead of a different URL. Both public escape
 * functions share Escape and differ only in the characters they keep. The metadata readers exist
 * for parsed Json and for document views, and both forms build their keys with MakeKey.
 */
#include "platform/kube/resource.h"

#include <fmt/format.h>

#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace platform::kube {

using core::Error;
using core::Result;

GroupVersionKind GVKOf(const Json& obj) {
  return GroupVersionKind::FromAPIVersionKind(json::StringField(obj, "apiVersion"),
                                              json::StringField(obj, "kind"));
}

Error ValidatePathSegment(std::string_view segment, std::string_view what) {
  if (segment.empty())
    return Error::New(fmt::format("{} must not be empty", what), core::ErrorKind::kInvalid);
  if (segment == "." || segment == "..") {
    return Error::New(fmt::format("{} may not be {}", what, core::Quote(segment)),
                      core::ErrorKind::kInvalid);
  }
  for (char c : segment) {
    // A slash would add a path level. A percent sign is refused too, since input such as "a%2F"
    // may already hold an escaped slash.
    if (c == '/' || c == '%') {
      return Error::New(fmt::format("{} may not contain {}", what, core::Quote(std::string(1, c))),
                        core::ErrorKind::kInvalid);
    }
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
    // count as control characters. With it they pass, and Escape encodes them later.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::New(fmt::format("{} may not contain control characters", what),
                        core::ErrorKind::kInvalid);
    }
  }
  return {};
}

namespace {
std::string Escape(std::string_view s, bool keep_path_chars) {
  std::string out;
  out.reserve(s.size());
  // The loop variable is unsigned because std::isalnum is undefined for negative values other than
  // EOF, and because each byte must format as exactly two hex digits: a space (0x20) becomes
  // "%20".
  for (unsigned char c : s) {
    bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (keep_path_chars && (c == ':' || c == '@')) unreserved = true;
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}
}  // namespace

std::string EscapeQueryValue(std::string_view s) { return Escape(s, false); }
// Keeps ":" and "@" as they are, so "system:a" stays readable in a path, while EscapeQueryValue
// turns it into "system%3Aa".
std::string EscapePathSegment(std::string_view s) { return Escape(s, true); }

// An empty namespace or name leaves that part out: version "v1", resource "nodes" and name "n1"
// without group or namespace give "/api/v1/nodes/n1". Without a name the path is that of the
// collection.
Result<std::string> ResourcePath(const GroupVersionResource& gvr, std::string_view ns,
                                 std::string_view name, std::string_view subresource) {
  if (Error e = ValidatePathSegment(gvr.version, "version")) return e;
  if (Error e = ValidatePathSegment(gvr.resource, "resource")) return e;
  std::string path;
  if (gvr.group.empty()) {
    path = fmt::format("/api/{}", EscapePathSegment(gvr.version));
  } else {
    if (Error e = ValidatePathSegment(gvr.group, "group")) return e;
    path = fmt::format("/apis/{}/{}", EscapePathSegment(gvr.group), EscapePathSegment(gvr.version));
  }
  if (!ns.empty()) {
    if (Error e = ValidatePathSegment(ns, "namespace")) return e;
    path.append("/namespaces/").append(EscapePathSegment(ns));
  }
  path.append("/").append(EscapePathSegment(gvr.resource));
  if (!name.empty()) {
    if (Error e = ValidatePathSegment(name, "name")) return e;
    path.append("/").append(EscapePathSegment(name));
  }
  if (!subresource.empty()) {
    // Without a name, the subresource would land where the object name belongs and be read as one.
    if (name.empty()) return Error::New("a subresource needs a name", core::ErrorKind::kInvalid);
    if (Error e = ValidatePathSegment(subresource, "subresource")) return e;
    path.append("/").append(EscapePathSegment(subresource));
  }
  return path;
}

// Keeps the order of the pairs and any repeated keys. An empty query gives an empty string, so the
// result can be appended to a path without a check.
std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    out += out.empty() ? "?" : "&";
    out += EscapeQueryValue(k) + "=" + EscapeQueryValue(v);
  }
  return out;
}

namespace {
// Missing metadata, a missing key and a value that is not a string all give "", so callers can't
// tell these cases from an empty value.
std::string MetaString(const Json& obj, const char* key) {
  auto md = obj.find("metadata");
  if (md == obj.end() || !md->is_object()) return "";
  auto it = md->find(key);
  return it != md->end() && it->is_string() ? it->get<std::string>() : "";
}
}  // namespace

std::string NameOf(const Json& obj) { return MetaString(obj, "name"); }
std::string NamespaceOf(const Json& obj) { return MetaString(obj, "namespace"); }
std::string ResourceVersionOf(const Json& obj) { return MetaString(obj, "resourceVersion"); }
std::string KeyOf(const Json& obj) { return MakeKey(NamespaceOf(obj), NameOf(obj)); }

// The view overloads return string views rather than copies, so a result must not be kept longer
// than the document it was read from.
std::string_view NameOf(platform::json::View obj) { return obj["metadata"]["name"].str(); }
std::string_view NamespaceOf(platform::json::View obj) {
  return obj["metadata"]["namespace"].str();
}
std::string_view ResourceVersionOf(platform::json::View obj) {
  return obj["metadata"]["resourceVersion"].str();
}
std::string KeyOf(platform::json::View obj) { return MakeKey(NamespaceOf(obj), NameOf(obj)); }

std::string MakeKey(std::string_view ns, std::string_view name) {
  if (ns.empty()) return std::string(name);
  return fmt::format("{}/{}", ns, name);
}

// Splits at the first slash, so "a/b/c" gives "a" and "b/c". A key without a slash is a
// cluster-scoped name and gets an empty namespace, which reverses MakeKey.
std::pair<std::string, std::string> SplitKey(std::string_view key) {
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) return {"", std::string(key)};
  return {std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

}  // namespace platform::kube
