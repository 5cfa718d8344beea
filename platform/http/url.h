// URL parsing, building and escaping for HTTP clients. The rules follow the
// usual Web conventions (RFC 3986): a path segment escapes "/" so outside text
// can never add a segment, and a query value escapes "&", "=" and "+".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"

namespace platform::http {

using platform::core::Result;

// A parsed URL. `path` and `raw_query` keep their escaped form, so String()
// gives back what was parsed.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" style URLs: everything after the scheme
  std::string username;
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;  // "host", "host:port", "[::1]:port"
  std::string path;  // escaped, e.g. "/a%2Fb/c"
  std::string raw_query;
  std::string fragment;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text, empty when none.
  std::string Port() const;
  // "scheme://user:pass@host/path?query#fragment".
  std::string String() const;
  // String() with the whole user information (name and password) shown as
  // "xxxxx": a name alone is often a token.
  std::string Redacted() const;
  // Path plus "?query" when there is one: what goes on the request line.
  std::string RequestURI() const;
};

// Parses an absolute or relative URL. Fails on control characters, spaces,
// bad escapes and a bad port.
Result<URL> ParseURL(std::string_view raw);

// `raw` with its user information ("user@" or "user:pass@") replaced by
// "xxxxx@". Works on text that does not parse as well, so it is safe to call
// on anything shown to a user or a log.
std::string RedactURL(std::string_view raw);
// `text` with the user information of every "scheme://...@host" in it
// replaced by "xxxxx", for messages that quote URLs (engine and git output).
std::string RedactURLsInText(std::string_view text);

// Escapes text so it can be placed inside one path segment ("/" is escaped).
std::string EscapePathSegment(std::string_view s);
// Escapes a whole path: like EscapePathSegment but "/" stays.
std::string EscapePath(std::string_view s);
// Reverses EscapePathSegment/EscapePath ("+" stays "+").
Result<std::string> PathUnescape(std::string_view s);

// Escapes text for a query name or value (space becomes "+").
std::string QueryEscape(std::string_view s);
// Reverses QueryEscape ("+" becomes space).
Result<std::string> QueryUnescape(std::string_view s);

using QueryValues = std::vector<std::pair<std::string, std::string>>;
// "a=1&b=x+y", sorted by name (stable for equal names), every part escaped.
std::string EncodeQuery(QueryValues values);
// Splits "a=1&b=x+y" into unescaped pairs, in order.
Result<QueryValues> ParseQuery(std::string_view raw_query);

// base with each segment escaped and appended with "/" (no doubled slash).
std::string JoinPath(std::string_view base, const std::vector<std::string>& segments);

}  // namespace platform::http
