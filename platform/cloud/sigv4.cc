/*
 * Computes AWS Signature Version 4 signatures. SignV4 and PresignV4 both parse the URL, fix one
 * timestamp and hand the parts to Sign, which reduces them to a canonical text, hashes it and
 * signs the hash with a key derived from the secret, date, region and service. SignV4 puts the
 * result into request headers, PresignV4 into the query. The receiver rebuilds the same text, so
 * the date and the other signed parts must be in place before Sign runs and must not change
 * afterwards.
 */
#include "platform/cloud/sigv4.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/core/strings.h"
#include "platform/http/url.h"

namespace platform::cloud {
namespace {

using platform::core::Error;
using platform::core::Result;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return Hex(d, sizeof d);
}

// Returns the raw digest and not hex, because Sign uses each result as the key of the next step.
// The digest may contain zero bytes, hence the explicit length.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Escapes like AWSPercentEncode but keeps "/" (the canonical URI).
std::string EncodePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/') {
      out += c;
    } else {
      out += AWSPercentEncode(std::string_view(&c, 1));
    }
  }
  return out.empty() ? "/" : out;
}

// Trims the ends and turns each inner run of spaces and tabs into one space: "  spaced   value "
// becomes "spaced value". A space is written only when a further character follows.
std::string CollapseSpaces(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : platform::core::TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string CanonicalHost(const platform::http::URL& u) {
  std::string host = platform::core::ToLower(u.host);
  std::string port = u.Port();
  if ((u.scheme == "https" && port == "443") || (u.scheme == "http" && port == "80")) {
    // Cuts the port and its colon, as a default port is left out of the signed host:
    // "example.com:443" over https loses 3 + 1 characters. Port 8443 would stay.
    host = host.substr(0, host.size() - port.size() - 1);
  }
  return host;
}

// The raw query's pairs, sorted as they are (already encoded).
std::string CanonicalQuery(std::string_view raw_query) {
  Pairs pairs;
  for (const std::string& part : platform::core::Split(raw_query, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // A parameter without "=" still gets one in the canonical form: "b=2&a" ends up as "a=&b=2".
    pairs.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
  }
  // Sorting pairs compares whole names before values. Sorting the joined strings would put "a-b=1"
  // before "a=1", because "-" sorts before "=".
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs) out.push_back(k + "=" + v);
  return platform::core::Join(out, "&");
}

struct Signed {
  std::string signed_headers;
  std::string signature;
  std::string scope;
};

// Signs the canonical request built from its parts.
Signed Sign(std::string_view method, const platform::http::URL& u, std::string_view raw_query,
            const Pairs& headers, std::string_view payload_hash, const AWSCredentials& creds,
            std::string_view region, std::string_view service, const std::string& timestamp) {
  // The map sorts headers by lowercase name and gathers repeated ones, whose values are later
  // joined with commas in the order given.
  std::map<std::string, std::vector<std::string>> canon;
  for (const auto& [name, value] : headers) {
    std::string lower = platform::core::ToLower(name);
    // These headers stay out of the signature, so a change to them on the way does not invalidate
    // it.
    if (lower == "user-agent" || lower == "expect" || lower == "x-amzn-trace-id") continue;
    canon[lower].push_back(CollapseSpaces(value));
  }
  // The host is always signed; a Host header given by the caller takes precedence over the one
  // from the URL.
  if (!canon.contains("host")) canon["host"] = {CanonicalHost(u)};
  std::string canonical_headers;
  std::vector<std::string> names;
  for (const auto& [name, values] : canon) {
    // Every header line ends in a newline, and the format below adds another, which makes the
    // blank line that the canonical request needs before the list of names.
    canonical_headers += name + ":" + platform::core::Join(values, ",") + "\n";
    names.push_back(name);
  }
  Signed s;
  s.signed_headers = platform::core::Join(names, ";");
  std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, EncodePath(u.path), CanonicalQuery(raw_query),
                  canonical_headers, s.signed_headers, payload_hash);
  // The first eight characters are the day: "20240501T102030Z" gives "20240501". The key below is
  // bound to the same day as the scope, so the two must come from one timestamp.
  std::string date = timestamp.substr(0, 8);
  s.scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", timestamp, s.scope, Sha256Hex(canonical_request));
  // Each HMAC keys the next, in the fixed order date, region, service, terminator. Another order
  // gives a different key and a signature that does not match.
  std::string key = Hmac("AWS4" + creds.secret_access_key, date);
  key = Hmac(key, region);
  key = Hmac(key, service);
  key = Hmac(key, "aws4_request");
  std::string sig = Hmac(key, string_to_sign);
  s.signature = Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  return s;
}

// The request time in UTC: formatting a time point directly would use the
// local time zone.
std::string Timestamp(platform::core::Time now) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(static_cast<std::time_t>(secs)));
}

}  // namespace

std::string AWSPercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum must not get a negative value, and a signed byte of 128 or
  // more would index outside the hex table. "/" is 0x2F and becomes "%2F"; a UTF-8 character is
  // escaped byte by byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string AWSEncodeQuery(const Pairs& params) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : params)
    parts.push_back(AWSPercentEncode(k) + "=" + AWSPercentEncode(v));
  return platform::core::Join(parts, "&");
}

Error SignV4(platform::http::Request& req, const AWSCredentials& creds, std::string_view region,
             std::string_view service, platform::core::Time now) {
  auto url = platform::http::ParseURL(req.url);
  if (!url.ok()) return url.error();
  std::string timestamp = Timestamp(now);
  // Drops what an earlier signing left behind, so a request can be signed again, for example on a
  // retry, without duplicate or stale headers.
  std::erase_if(req.headers, [](const auto& h) {
    std::string lower = platform::core::ToLower(h.first);
    return lower == "authorization" || lower == "x-amz-date" || lower == "x-amz-security-token";
  });
  // Added before Sign so that the date and session token are covered by the signature;
  // Authorization, which carries the signature, can only follow it.
  req.headers.emplace_back("X-Amz-Date", timestamp);
  if (!creds.session_token.empty()) {
    req.headers.emplace_back("X-Amz-Security-Token", creds.session_token);
  }
  Signed s = Sign(req.method, *url, url->raw_query, req.headers, Sha256Hex(req.body), creds, region,
                  service, timestamp);
  req.headers.emplace_back(
      "Authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, "
                                   "Signature={}",
                                   creds.access_key_id, s.scope, s.signed_headers, s.signature));
  return Error();
}

Result<std::string> PresignV4(std::string_view method, std::string_view raw_url,
                              const Pairs& headers, const AWSCredentials& creds,
                              std::string_view region, std::string_view service,
                              platform::core::Duration expires, platform::core::Time now) {
  auto url = platform::http::ParseURL(raw_url);
  if (!url.ok()) return url.error();
  auto operation = platform::http::ParseQuery(url->raw_query);
  if (!operation.ok()) return operation.error();
  std::string timestamp = Timestamp(now);

  // The names of the signed headers go into the query before signing.
  std::vector<std::string> names = {"host"};
  // Lowercase, sorted and unique, to agree with the names that Sign takes from its map.
  for (const auto& [name, value] : headers) names.push_back(platform::core::ToLower(name));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string scope = fmt::format("{}/{}/{}/aws4_request", timestamp.substr(0, 8), region, service);
  Pairs auth = {
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", fmt::format("{}/{}", creds.access_key_id, scope)},
      {"X-Amz-Date", timestamp},
      {"X-Amz-Expires",
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expires).count())},
      {"X-Amz-SignedHeaders", platform::core::Join(names, ";")},
  };
  if (!creds.session_token.empty()) auth.emplace_back("X-Amz-Security-Token", creds.session_token);
  // The session token is in the query by now, so it is signed with the rest. The operation's own
  // parameters are decoded and encoded again, which gives the whole query one style of escaping.
  std::string query = AWSEncodeQuery(auth);
  if (!operation->empty()) query = AWSEncodeQuery(*operation) + "&" + query;

  // No body is passed in, so the payload hash is that of a constant.
  Signed s = Sign(method, *url, query, headers, Sha256Hex(""), creds, region, service, timestamp);
  platform::http::URL out = *url;
  // The signature cannot cover itself and is appended last. The part before it is the very string
  // that was signed.
  out.raw_query = query + "&X-Amz-Signature=" + s.signature;
  return out.String();
}

}  // namespace platform::cloud
