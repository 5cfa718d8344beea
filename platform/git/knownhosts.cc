/*
 * Turns known_hosts text into a table and answers questions about host keys from it. Read passes
 * the trimmed lines, apart from blanks and comments, to ParseLine, which decodes the key first and
 * then either files it as revoked or pairs it with a Matcher built from the host field. Later
 * lookups walk those entries in file order and ask the matcher about an address, so the order of
 * lines decides which key wins. Addresses must go through SplitHostPort to reach the form the
 * matchers compare, with the port held as text.
 */
#include "platform/git/knownhosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <set>

#include "platform/core/base64.h"
#include "platform/core/strings.h"

namespace platform::git::knownhosts {

namespace {

constexpr std::string_view kSpace = " \t";
// Compared with the raw line before trimming: 65536 bytes still pass, one more fails the whole
// read.
constexpr size_t kMaxLine = 64 * 1024;

// The first word of s (up to a space or tab) and the rest with leading
// white space removed.
std::pair<std::string_view, std::string_view> NextWord(std::string_view s) {
  // When nothing but blanks follows the word, the rest is empty; ParseLine relies on that to
  // notice a missing field.
  size_t end = s.find_first_of(kSpace);
  if (end == std::string_view::npos) return {s, {}};
  std::string_view rest = s.substr(end);
  size_t next = rest.find_first_not_of(kSpace);
  return {s.substr(0, end),
          next == std::string_view::npos ? std::string_view() : rest.substr(next)};
}

// Wildcard match: "?" is one character, "*" any run; a "*" that ends the
// pattern needs at least one character.
bool Wildcard(std::string_view pat, std::string_view s) {
  if (pat.empty()) return s.empty();
  if (pat.front() == '*') {
    // Reached once the pattern before the star is used up: "example.com*" against "example.com"
    // arrives here with s empty and fails.
    if (pat.size() == 1) return !s.empty();
    // The loop includes i == s.size() so that a star with more pattern after it can stand for
    // nothing at all: "a*b" matches "ab" at i = 0.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (Wildcard(pat.substr(1), s.substr(i))) return true;
    }
    return false;
  }
  if (s.empty()) return false;
  if (pat.front() != '?' && pat.front() != s.front()) return false;
  return Wildcard(pat.substr(1), s.substr(1));
}

struct HostPattern {
  bool negate = false;
  Address addr;
};

class HostPatterns : public Matcher {
 public:
  explicit HostPatterns(std::vector<HostPattern> p) : patterns_(std::move(p)) {}
  // A matching negated pattern vetoes the address wherever it stands in the list, so a positive
  // match can't return early. With "*.example.com,!bad.example.com", bad.example.com:22 sets
  // matched on the first pattern and is refused on the second. An empty or purely negative list
  // matches nothing.
  bool Match(const Address& a) const override {
    bool matched = false;
    for (const HostPattern& p : patterns_) {
      // The port has to agree for negated patterns too, so "!bad.example.com" vetoes port 22 only.
      if (!Wildcard(p.addr.host, a.host) || p.addr.port != a.port) continue;
      if (p.negate) return false;
      matched = true;
    }
    return matched;
  }

 private:
  std::vector<HostPattern> patterns_;
};

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // The digest is raw bytes and may contain zeros, so the string is built from the length and not
  // from a terminator.
  return std::string(reinterpret_cast<char*>(out), len);
}

// The name a hashed entry covers: the host alone on port 22, else
// "[host]:port".
std::string Normalise(const Address& a) {
  if (a.port == "22") return a.host;
  return "[" + a.host + "]:" + a.port;
}

// Holds the decoded salt and digest. The host name can't be read back from them, so Match hashes
// the address being asked about with the same salt and compares. Such an entry therefore covers
// one exact host and port, with no wildcards or negation.
class HashedHost : public Matcher {
 public:
  HashedHost(std::string salt, std::string hash) : salt_(std::move(salt)), hash_(std::move(hash)) {}
  bool Match(const Address& a) const override { return HmacSha1(salt_, Normalise(a)) == hash_; }

 private:
  std::string salt_;
  std::string hash_;
};

Result<std::shared_ptr<const Matcher>> NewHashedHost(std::string_view word) {
  if (!word.starts_with('|')) return Error::New("knownhosts: hashed host must start with '|'");
  std::vector<std::string> parts = core::Split(word, "|");
  // The leading "|" yields an empty first part, so "|1|salt|hash" splits into four: "", "1", the
  // salt and the digest.
  if (parts.size() != 4) {
    return Error::Format("knownhosts: got {} components, want 3", parts.size());
  }
  if (parts[1] != "1") return Error::Format("knownhosts: got hash type {}, must be '1'", parts[1]);
  auto salt = core::Base64DecodeStd(parts[2], "");
  if (!salt.ok()) return salt.error();
  auto hash = core::Base64DecodeStd(parts[3], "");
  if (!hash.ok()) return hash.error();
  return std::shared_ptr<const Matcher>(std::make_shared<HashedHost>(*salt, *hash));
}

Result<std::shared_ptr<const Matcher>> NewHostnameMatcher(std::string_view word) {
  std::vector<HostPattern> patterns;
  for (std::string_view part : core::Split(word, ",")) {
    // Stray commas are harmless: "a,,b" gives two patterns. A lone "!" is different and fails
    // below, since there would be no host to negate.
    if (part.empty()) continue;
    HostPattern p;
    if (part.starts_with('!')) {
      p.negate = true;
      part.remove_prefix(1);
      if (part.empty()) return Error::New("knownhosts: negation without following hostname");
    }
    // A bracketed pattern must parse as host and port, and its error ends the line. Without
    // brackets a failed split only means that no port was given, so the whole text becomes the
    // host on port 22. That also covers a bare IPv6 address: "::1" fails with too many colons and
    // is kept as host "::1".
    if (part.starts_with('[')) {
      auto a = SplitHostPort(part);
      if (!a.ok()) return a.error();
      p.addr = *a;
    } else if (auto a = SplitHostPort(part); a.ok()) {
      p.addr = *a;
    } else {
      p.addr = Address{std::string(part), "22"};
    }
    patterns.push_back(std::move(p));
  }
  return std::shared_ptr<const Matcher>(std::make_shared<HostPatterns>(std::move(patterns)));
}

// Big-endian, as SSH encodes lengths: bytes 0, 0, 0, 11 give 11, the length of "ssh-ed25519". The
// caller must have checked that four bytes are present. Going through uint8_t keeps bytes above
// 127 from being sign-extended.
uint32_t ReadUint32(std::string_view s) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// The set holds views, which is fine only because they point at string literals. Certificate
// algorithms aren't listed, so ParsePublicKey refuses a certificate blob.
bool KnownType(std::string_view t) {
  static const std::set<std::string_view> kTypes = {
      "ssh-rsa",
      "ssh-dss",
      "ssh-ed25519",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "sk-ecdsa-sha2-nistp256@openssh.com",
      "sk-ssh-ed25519@openssh.com",
  };
  return kTypes.contains(t);
}

}  // namespace

std::string Address::String() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<Address> SplitHostPort(std::string_view text) {
  auto missing = [&] { return Error::Format("address {}: missing port in address", text); };
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return Error::Format("address {}: missing ']' in address", text);
    }
    // For "[example.com]:2222" close is 12, so the host is the 11 characters after the bracket and
    // rest is ":2222".
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return missing();
    if (rest.front() != ':' || rest.find(':', 1) != std::string_view::npos) {
      return Error::Format("address {}: too many colons in address", text);
    }
    return Address{std::string(text.substr(1, close - 1)), std::string(rest.substr(1))};
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return missing();
  // The first and last colon differ when there is more than one, which leaves the host ambiguous
  // without brackets. The port isn't checked: "example.com:" gives an empty one.
  if (text.find(':') != colon) return Error::Format("address {}: too many colons in address", text);
  return Address{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::string PublicKey::AuthorizedForm() const { return type + " " + core::Base64Encode(wire); }

Result<PublicKey> ParsePublicKey(std::string_view wire) {
  if (wire.size() < 4) return Error::New("ssh: short read");
  uint32_t n = ReadUint32(wire);
  // Subtracting from the size, already known to be at least 4, avoids the wrap-around that adding
  // 4 to a huge n could cause.
  if (wire.size() - 4 < n) return Error::New("ssh: short read");
  std::string type(wire.substr(4, n));
  if (!KnownType(type)) return Error::Format("ssh: unknown key algorithm: {}", type);
  // Something must follow the type name, but the key material itself isn't parsed here.
  if (wire.size() == 4 + n) return Error::New("ssh: short read");
  return PublicKey{type, std::string(wire)};
}

Result<HostKeyDB> HostKeyDB::Read(std::string_view data) {
  HostKeyDB db;
  for (std::string_view line : core::Split(data, "\n")) {
    if (line.size() > kMaxLine) return Error::New("bufio.Scanner: token too long");
    line = core::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    Error e = db.ParseLine(line);
    // Errors from decoding or splitting lack the package prefix and get it here; those that
    // already carry it pass unchanged, so it isn't doubled.
    if (e && !e.text().starts_with("knownhosts: ")) return Error::Wrap(e, "knownhosts");
    if (e) return e;
  }
  return db;
}

Error HostKeyDB::ParseLine(std::string_view line) {
  auto [first, after_first] = NextWord(line);
  std::string_view marker;
  if (first == "@cert-authority" || first == "@revoked") {
    marker = first;
    line = after_first;
  }
  auto [hosts, after_hosts] = NextWord(line);
  if (after_hosts.empty()) return Error::New("knownhosts: missing host pattern");
  auto [key_type, after_type] = NextWord(after_hosts);
  (void)key_type;  // the key's own encoding names its type
  if (after_type.empty()) return Error::New("knownhosts: missing key type pattern");
  auto [encoded, comment] = NextWord(after_type);
  (void)comment;
  auto wire = core::Base64DecodeStd(encoded, "");
  if (!wire.ok()) return wire.error();
  auto key = ParsePublicKey(*wire);
  if (!key.ok()) return key.error();
  // Revocation holds for every host: the host field is dropped before a matcher is built, so its
  // pattern isn't checked either. Repeated lines for one key collapse into a single map entry.
  if (marker == "@revoked") {
    revoked_[key->wire] = *key;
    return {};
  }
  auto matcher = hosts.starts_with('|') ? NewHashedHost(hosts) : NewHostnameMatcher(hosts);
  if (!matcher.ok()) return matcher.error();
  host_keys_.push_back(Entry{*matcher, marker == "@cert-authority", std::move(*key)});
  return {};
}

std::vector<PublicKey> HostKeyDB::KeysFor(const Address& a) const {
  std::vector<PublicKey> keys;
  for (const Entry& e : host_keys_) {
    if (!e.matcher->Match(a)) continue;
    // Matching entries are reduced to one per type, the earliest: with two ed25519 lines and one
    // ecdsa line for a host, the second ed25519 key is left out and Check reports it as a
    // mismatch.
    bool seen = std::any_of(keys.begin(), keys.end(),
                            [&](const PublicKey& k) { return k.type == e.key.type; });
    if (!seen) keys.push_back(e.key);
  }
  return keys;
}

Error HostKeyDB::Check(std::string_view hostname, std::string_view remote,
                       const PublicKey& key) const {
  // Revocation is tested before the address is even split, so no listing can override it.
  if (IsRevoked(key)) return Error::Format("ssh: key {} is revoked", key.type);
  std::string_view name = hostname.empty() ? remote : hostname;
  auto addr = SplitHostPort(name);
  if (!addr.ok()) return Error::Format("knownhosts: SplitHostPort({}): {}", name, addr.error());
  std::vector<PublicKey> want = KeysFor(*addr);
  for (const PublicKey& k : want) {
    if (k.type == key.type && k.wire == key.wire) return {};
  }
  // With no key on record for the address the host is unknown; otherwise keys exist and none
  // equals the offered one, even if they are all of another type.
  if (want.empty()) return Error::New("knownhosts: key is unknown");
  return Error::New("knownhosts: key mismatch");
}

// Needs an authority line with this exact key and a matching pattern; an address that doesn't
// split is simply not covered. Only host_keys_ is read, so revocation is a separate question for
// IsRevoked.
bool HostKeyDB::IsHostAuthority(const PublicKey& key, std::string_view address) const {
  auto addr = SplitHostPort(address);
  if (!addr.ok()) return false;
  return std::any_of(host_keys_.begin(), host_keys_.end(), [&](const Entry& e) {
    return e.cert && e.key.wire == key.wire && e.matcher->Match(*addr);
  });
}

bool HostKeyDB::IsRevoked(const PublicKey& key) const { return revoked_.contains(key.wire); }

std::vector<std::string> HostKeyDB::Algorithms() const {
  std::vector<std::string> out;
  for (const Entry& e : host_keys_) {
    // A linear search keeps the types in order of first appearance, which a set would lose.
    if (std::find(out.begin(), out.end(), e.key.type) == out.end()) out.push_back(e.key.type);
  }
  return out;
}

std::vector<std::string> HostKeyDB::AuthorityTypes() const {
  std::vector<std::string> out;
  for (const Entry& e : host_keys_) {
    if (e.cert && std::find(out.begin(), out.end(), e.key.type) == out.end()) {
      out.push_back(e.key.type);
    }
  }
  return out;
}

std::vector<PublicKey> HostKeyDB::AuthoritiesFor(const Address& a) const {
  std::vector<PublicKey> out;
  for (const Entry& e : host_keys_) {
    // Unlike KeysFor, this keeps several keys of the same type.
    if (e.cert && e.matcher->Match(a)) out.push_back(e.key);
  }
  return out;
}

}  // namespace platform::git::knownhosts
