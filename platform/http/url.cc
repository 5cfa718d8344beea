/*
 * Parses, prints, escapes and redacts URLs and query strings. ParseURL cuts the text into the
 * fields of URL from the outside in; Build, behind String and Redacted, puts them together again.
 * Userinfo is stored decoded and escaped anew on output, while path, query and fragment keep their
 * escaped form. The public escaping functions are thin wrappers that choose a Mode for Escape or
 * the plus rule for Unescape. Parse errors quote their input through RedactURL.
 */
#include "platform/http/url.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "platform/core/strings.h"

namespace platform::http {
namespace {

using platform::core::Error;
using platform::core::ErrorKind;

enum class Mode { kPathSegment, kPath, kQuery, kUserinfo };

// std::isalnum is defined only for unsigned char values and EOF, so a plain, possibly negative
// char must be converted before it gets here.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsUnreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      // Allowed inside a path segment; the query and userinfo escape the
      // characters that would change their structure.
      if (mode == Mode::kPathSegment || mode == Mode::kPath) return false;
      // Raw, these two would move the boundaries ParseURL looks for: "@" ends the userinfo and ":"
      // starts the password.
      if (mode == Mode::kUserinfo) return c == '@' || c == ':';
      return true;
    case '/':
      // Only a whole path keeps its slashes. As a single segment, "a/b" becomes "a%2Fb" and so
      // stays one segment.
      return mode != Mode::kPath;
    default:
      return true;
  }
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A space turns into
// "+" in a query and "%20" in the other modes.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQuery) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow the percent sign: "%2" has i + 2 == size and is refused, while
      // "%2F" just fits. The bounds test must come first, as it guards the indexing after it.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Error::Format("invalid URL escape {}", platform::core::Quote(bad));
      }
      // For "%41" this is 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool HasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || u == ' ';
  });
}

Error ParseError(std::string_view raw, std::string_view why) {
  return Error::New(fmt::format("parse {}: {}", platform::core::Quote(RedactURL(raw)), why),
                    ErrorKind::kInvalid);
}

// The index of the ":" that ends a scheme, or npos when `raw` has none.
size_t SchemeEnd(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view::npos;
      continue;
    }
    if (c == ':') return i;
    return std::string_view::npos;
  }
  return std::string_view::npos;
}

// An empty port passes, so both "h" and "h:" are accepted as authorities.
bool ValidPort(std::string_view port) {
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Drops the port and the brackets: "h:80" gives "h" and "[a::b]:80" gives "a::b". The brackets are
// checked first because the colons inside them do not start a port.
std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == h.npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h.front() == '[') {
    // Searching from the closing bracket skips the colons inside it, so "[a::b]:80" gives "80".
    start = h.find(']');
    if (start == h.npos) return "";
  }
  size_t colon = h.find(':', start);
  return colon == h.npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  std::string out = !opaque.empty() ? opaque : path.empty() ? std::string(1, '/') : path;
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

static std::string Build(const URL& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.has_user) {
      out += "//";
      if (u.has_user && redact) {
        // Replaces the username too, and does not show whether there was a password.
        out += "xxxxx@";
      } else if (u.has_user) {
        out += Escape(u.username, Mode::kUserinfo);
        if (u.has_password) {
          out += ':';
          out += Escape(u.password, Mode::kUserinfo);
        }
        out += "@";
      }
      out += u.host;
    }
    // Without this slash, host "h" and path "a" would run together as "ha".
    if (!u.path.empty() && u.path.front() != '/' && !u.host.empty()) out += "/";
    out += u.path;
  }
  if (!u.raw_query.empty()) out.append("?").append(u.raw_query);
  if (!u.fragment.empty()) out.append("#").append(u.fragment);
  return out;
}

std::string URL::String() const { return Build(*this, false); }
std::string URL::Redacted() const { return Build(*this, true); }

Result<URL> ParseURL(std::string_view raw) {
  if (HasControlOrSpace(raw)) return ParseError(raw, "invalid control character or space in URL");
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, so that a "?", ":" or "/" inside it is not taken for a separator.
  if (size_t hash = rest.find('#'); hash != rest.npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (!rest.empty() && rest.front() == ':') return ParseError(raw, "missing protocol scheme");
  if (size_t end = SchemeEnd(rest); end != rest.npos) {
    u.scheme = platform::core::ToLower(rest.substr(0, end));
    rest = rest.substr(end + 1);
  }
  if (size_t q = rest.find('?'); q != rest.npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Text after a scheme that does not start with a slash is kept whole. This also applies to
  // "localhost:80", which parses as scheme "localhost" with opaque "80".
  if (!u.scheme.empty() && !rest.empty() && rest.front() != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == rest.npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the userinfo, but the first ":" within it ends the username: "u:p:q@h" has
    // password "p:q".
    if (size_t at = authority.rfind('@'); at != authority.npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.has_user = true;
      std::string_view user = userinfo;
      if (size_t colon = userinfo.find(':'); colon != userinfo.npos) {
        user = userinfo.substr(0, colon);
        auto pass = Unescape(userinfo.substr(colon + 1), false);
        if (!pass.ok()) return ParseError(raw, "invalid userinfo");
        u.password = std::move(pass.value());
        u.has_password = true;
      }
      // Decoded only after the split, so an escaped "%3A" in the username is not mistaken for the
      // password separator.
      auto name = Unescape(user, false);
      if (!name.ok()) return ParseError(raw, "invalid userinfo");
      u.username = std::move(name.value());
    }
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      if (close == authority.npos) return ParseError(raw, "missing ']' in host");
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return ParseError(raw, "invalid port after host");
        port = after.substr(1);
      }
    } else if (size_t colon = authority.rfind(':'); colon != authority.npos) {
      port = authority.substr(colon + 1);
    }
    if (!ValidPort(port)) {
      return ParseError(raw, fmt::format("invalid port {} after host",
                                         platform::core::Quote(fmt::format(":{}", port))));
    }
    // host keeps its port and brackets; Hostname and Port take them apart on demand.
    u.host = platform::core::ToLower(authority);
  }
  // Keep the escaped path, but refuse broken escapes.
  if (!Unescape(rest, false).ok()) return ParseError(raw, "invalid URL escape in path");
  // Stored undecoded, because decoding would make "%2F" within a segment look like a separator.
  u.path = std::string(rest);
  return u;
}

std::string RedactURL(std::string_view raw) {
  size_t sep = raw.find("://");
  if (sep == raw.npos) return std::string(raw);
  size_t start = sep + 3;
  size_t end = raw.find_first_of("/?#", start);
  if (end == raw.npos) end = raw.size();
  std::string_view authority = raw.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == authority.npos) return std::string(raw);
  std::string out(raw.substr(0, start));
  out += "xxxxx";
  out += raw.substr(start + at);
  return out;
}

std::string RedactURLsInText(std::string_view text) {
  // A scheme, "://", then user information up to the last "@" before the
  // path, query, fragment or the end of the word.
  static const RE2 kUserInfo(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/?#\s"']*@)");
  std::string out(text);
  // Group 1 puts the scheme and slashes back; a URL without "@" in its authority does not match
  // and stays as it is.
  RE2::GlobalReplace(&out, kUserInfo, "\\1xxxxx@");
  return out;
}

std::string EscapePathSegment(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string EscapePath(std::string_view s) { return Escape(s, Mode::kPath); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQuery); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string EncodeQuery(QueryValues values) {
  // Sorting by name makes the output independent of the order of different names, and stability
  // keeps repeated names in their given order: b=1, a=2, a=1 becomes "a=2&a=1&b=1".
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

Result<QueryValues> ParseQuery(std::string_view raw_query) {
  QueryValues out;
  // Splitting comes before decoding, so "%26" and "%3D" stay data. Only the first "=" separates:
  // "a&b=1=2" gives a with an empty value and b with "1=2". The first bad escape fails the whole
  // query.
  for (const std::string& part : platform::core::Split(raw_query, "&")) {
    if (part.empty()) continue;
    std::string_view p = part;
    size_t eq = p.find('=');
    auto name = QueryUnescape(p.substr(0, eq));
    if (!name.ok()) return name.error();
    auto value = QueryUnescape(eq == p.npos ? std::string_view() : p.substr(eq + 1));
    if (!value.ok()) return value.error();
    out.emplace_back(std::move(name.value()), std::move(value.value()));
  }
  return out;
}

// Escapes the segments but not base, which must already be in escaped form. An empty base with
// "a/b" and "c" gives "/a%2Fb/c", and a base ending in a slash gets no second one.
std::string JoinPath(std::string_view base, const std::vector<std::string>& segments) {
  std::string out(base);
  for (const std::string& seg : segments) {
    if (out.empty() || out.back() != '/') out += '/';
    out += EscapePathSegment(seg);
  }
  return out;
}

}  // namespace platform::http
