/*
 * Reads and writes age files for X25519 keys. AgeDecrypt strips the optional armor, parses the
 * header, tries the X25519 stanzas against the identities until one yields the file key, checks
 * the header MAC with it and only then opens the payload chunk by chunk. AgeEncrypt builds the
 * same structure for a single recipient and returns it armored. Both directions depend on the same
 * labels, nonce layout and chunk size, so a change on one side must be matched on the other.
 */
#include "platform/sops/age.h"

#include <algorithm>

#include "platform/core/base64.h"
#include "platform/sops/bech32.h"
#include "platform/sops/crypto.h"

namespace platform::sops {
namespace {

constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";
constexpr std::string_view kIntro = "age-encryption.org/v1\n";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
// Plaintext bytes per chunk; each sealed chunk is 16 bytes longer because of its authentication
// tag.
constexpr size_t kChunk = 64 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

core::Result<std::string> Dearmor(std::string_view file) {
  std::string_view t = Trim(file);
  // Binary input is returned untrimmed, because its last payload bytes may happen to look like
  // blanks.
  if (!t.starts_with(kArmorBegin)) return std::string(file);
  if (!t.ends_with(kArmorEnd)) return core::Error::New("invalid armor: missing end line");
  t = t.substr(kArmorBegin.size(), t.size() - kArmorBegin.size() - kArmorEnd.size());
  auto raw = core::Base64DecodeStd(Trim(t));
  if (!raw.ok()) return core::Error::Wrap(raw.error(), "invalid armor");
  return std::move(raw).value();
}

struct Stanza {
  std::vector<std::string> args;
  std::string body;
};

// The two views point into the text given to ParseHeader, so that text must outlive the header;
// AgeDecrypt keeps it in raw.
struct Header {
  std::vector<Stanza> stanzas;
  std::string_view signed_part;  // up to and including "---"
  std::string mac;
  std::string_view payload;
};

// Splits at each single space, so doubled spaces give an empty field and an empty line gives one
// empty field.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= line.size()) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string_view::npos) sp = line.size();
    out.emplace_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  return out;
}

core::Result<std::string> RawBase64(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return core::Error::New("padded base64 in header");
  return core::Base64Decode(text);
}

core::Result<Header> ParseHeader(std::string_view file) {
  if (!file.starts_with(kIntro)) return core::Error::New("invalid header intro");
  Header h;
  size_t pos = kIntro.size();
  // A line counts only when a newline ends it; otherwise pos stays put and the caller reports a
  // cut-off header.
  auto next_line = [&](std::string_view& line) {
    size_t nl = file.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    line = file.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string_view line;
  while (true) {
    size_t line_start = pos;
    if (!next_line(line)) return core::Error::New("invalid header: unexpected end");
    if (line.starts_with("--- ")) {
      // The MAC covers the three dashes but not the space after them, so the signed part ends at
      // line_start + 3.
      h.signed_part = file.substr(0, line_start + 3);
      auto mac = RawBase64(line.substr(4));
      if (!mac.ok() || mac->size() != 32) return core::Error::New("invalid header MAC");
      h.mac = *mac;
      h.payload = file.substr(pos);
      return h;
    }
    if (!line.starts_with("-> ")) return core::Error::New("invalid header: malformed stanza");
    Stanza s;
    s.args = Fields(line.substr(3));
    for (;;) {
      if (!next_line(line))
        return core::Error::New("invalid header: unexpected end in stanza body");
      if (line.size() > 64) return core::Error::New("invalid header: stanza body line too long");
      auto part = RawBase64(line);
      if (!part.ok()) return core::Error::Wrap(part.error(), "invalid stanza body");
      s.body += *part;
      // A line shorter than 64 columns ends the body, so a body that fills its last line must be
      // followed by an empty one. A full line is 48 whole bytes, which is why lines can be decoded
      // separately and joined.
      if (line.size() < 64) break;
    }
    h.stanzas.push_back(std::move(s));
  }
}

// The file key from an X25519 stanza, or an empty result when the stanza is
// not for this identity.
core::Result<std::string> UnwrapX25519(const Stanza& s, const AgeIdentity& id) {
  if (s.args.size() != 2) return core::Error::New("invalid X25519 stanza");
  auto share = RawBase64(s.args[1]);
  // The body is the 16-byte file key plus its 16-byte tag.
  if (!share.ok() || share->size() != 32 || s.body.size() != 32)
    return core::Error::New("invalid X25519 stanza");
  auto shared = X25519Shared(id.private_key, *share);
  if (!shared.ok()) return std::string();
  // An all-zero secret comes from a share that gives the same result for every private key, so it
  // is an error rather than a mismatch.
  if (std::all_of(shared->begin(), shared->end(), [](char c) { return c == 0; })) {
    return core::Error::New("invalid X25519 recipient");
  }
  // The order, share first and public key second, must match AgeEncrypt, or the wrapping key
  // differs.
  auto wrap = HkdfSha256(*shared, *share + id.public_key, kX25519Label, 32);
  if (!wrap.ok()) return wrap.error();
  auto key = ChaChaPolyOpen(*wrap, std::string(12, '\0'), s.body);
  // Failing to open is the normal sign of a stanza meant for someone else, so it gives an empty
  // result and AgeDecrypt tries the next identity.
  if (!key.ok()) return std::string();
  return std::move(key).value();
}

// The payload is a 16-byte nonce, which goes into the key derivation, followed by the sealed
// chunks. A plaintext of 70000 bytes arrives as chunks of 65552 and 4480 bytes.
core::Result<std::string> DecryptPayload(std::string_view file_key, std::string_view payload) {
  if (payload.size() < 16) return core::Error::New("payload too short");
  auto key = HkdfSha256(file_key, payload.substr(0, 16), "payload", 32);
  if (!key.ok()) return key.error();
  std::string_view rest = payload.substr(16);
  std::string out;
  std::string nonce(12, '\0');
  for (uint64_t counter = 0;; ++counter) {
    size_t take = std::min(rest.size(), kChunk + 16);
    bool last = take == rest.size();
    // Bytes 3 to 10 carry the chunk counter, highest byte first, and byte 11 marks the last chunk.
    // Reordered chunks therefore fail to open, and so does a file cut at a chunk boundary, whose
    // new final chunk was sealed with a 0 there.
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<char>((counter >> (8 * i)) & 0xff);
    nonce[11] = last ? 1 : 0;
    auto chunk = ChaChaPolyOpen(*key, nonce, rest.substr(0, take));
    if (!chunk.ok()) return core::Error::New("failed to decrypt and authenticate payload chunk");
    // An empty final chunk is accepted only as the sole chunk, which is how an empty plaintext is
    // stored.
    if (last && chunk->empty() && counter > 0) return core::Error::New("last chunk is empty");
    out += *chunk;
    rest.remove_prefix(take);
    if (last) return out;
  }
}

}  // namespace

// One unreadable line rejects the whole text. Blank lines and "#" comments are skipped but still
// counted, so the number in an error matches the line in the file.
core::Result<std::vector<AgeIdentity>> ParseAgeIdentities(std::string_view text) {
  std::vector<AgeIdentity> out;
  size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = Trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++number;
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("AGE-PLUGIN-")) {
      return core::Error::Format("error at line {}: age plugin identities are not supported",
                                 number);
    }
    auto decoded = Bech32Decode(line);
    if (!decoded.ok() || decoded->hrp != "age-secret-key-" || decoded->data.size() != 32) {
      return core::Error::Format("error at line {}: unknown identity type", number);
    }
    // Derived once here because UnwrapX25519 needs the public key for each stanza it tries, and
    // AgeRecipient encodes it.
    auto pub = X25519Public(decoded->data);
    if (!pub.ok()) return core::Error::Format("error at line {}: {}", number, pub.error().text());
    out.push_back(AgeIdentity{decoded->data, *pub});
  }
  if (out.empty()) return core::Error::New("no secret keys found");
  return out;
}

std::string AgeRecipient(const AgeIdentity& identity) {
  return Bech32Encode("age", identity.public_key);
}

core::Result<std::string> AgeDecrypt(std::string_view file,
                                     const std::vector<AgeIdentity>& identities) {
  auto raw = Dearmor(file);
  if (!raw.ok()) return raw.error();
  auto header = ParseHeader(*raw);
  if (!header.ok()) return core::Error::Wrap(header.error(), "failed to read header");
  for (const Stanza& s : header->stanzas) {
    // Other stanza types are passed over, so a file that also has other kinds of recipients can
    // still be opened.
    if (s.args.empty() || s.args[0] != "X25519") continue;
    for (const AgeIdentity& id : identities) {
      auto file_key = UnwrapX25519(s, id);
      if (!file_key.ok()) return file_key.error();
      if (file_key->empty()) continue;
      auto mac_key = HkdfSha256(*file_key, "", "header", 32);
      if (!mac_key.ok()) return mac_key.error();
      // The file key is needed to check the MAC, so this can only happen after unwrapping; it must
      // pass before the payload is touched.
      if (HmacSha256(*mac_key, header->signed_part) != header->mac) {
        return core::Error::New("bad header MAC");
      }
      return DecryptPayload(*file_key, header->payload);
    }
  }
  return core::Error::New("no identity matched any of the recipients");
}

namespace {

// Standard base64 in lines of 64 columns.
std::string Armor(std::string_view raw) {
  std::string b64 = core::Base64Encode(raw);
  std::string out = std::string(kArmorBegin) + "\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + std::string(kArmorEnd) + "\n";
}

// Unpadded base64 in lines of 64 columns, the last one shorter.
std::string StanzaBody(std::string_view raw) {
  std::string b64 = core::Base64RawStdEncode(raw);
  std::string out;
  // The "<=" adds an empty line when the text fills its last line exactly, as ParseHeader needs a
  // short line to end the body. A 32-byte body gives 43 columns and so a single line.
  for (size_t i = 0; i <= b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out;
}

core::Result<std::string> EncryptPayload(std::string_view file_key, std::string_view plain) {
  auto nonce = RandomBytes(16);
  if (!nonce.ok()) return nonce.error();
  auto key = HkdfSha256(file_key, *nonce, "payload", 32);
  if (!key.ok()) return key.error();
  std::string out = *nonce;
  std::string chunk_nonce(12, '\0');
  size_t pos = 0;
  for (uint64_t counter = 0;; ++counter) {
    size_t take = std::min(plain.size() - pos, kChunk);
    // Set as soon as the end is reached, so 65536 bytes make one full last chunk with no empty one
    // after it, which DecryptPayload would refuse. An empty plaintext still gets one sealed chunk.
    bool last = pos + take == plain.size();
    for (int i = 0; i < 8; ++i)
      chunk_nonce[10 - i] = static_cast<char>((counter >> (8 * i)) & 0xff);
    chunk_nonce[11] = last ? 1 : 0;
    auto sealed = ChaChaPolySeal(*key, chunk_nonce, plain.substr(pos, take));
    if (!sealed.ok()) return sealed.error();
    out += *sealed;
    pos += take;
    if (last) return out;
  }
}

}  // namespace

core::Result<std::string> AgeEncrypt(std::string_view plain, std::string_view recipient) {
  auto decoded = Bech32Decode(recipient);
  if (!decoded.ok() || decoded->hrp != "age" || decoded->data.size() != 32) {
    return core::Error::New("malformed age recipient");
  }
  // Both are drawn anew on each call: the file key protects header and payload, the ephemeral key
  // only wraps the file key.
  auto file_key = RandomBytes(16);
  auto ephemeral = RandomBytes(32);
  if (!file_key.ok() || !ephemeral.ok()) return core::Error::New("failed to read random bytes");
  auto share = X25519Public(*ephemeral);
  if (!share.ok()) return share.error();
  auto shared = X25519Shared(*ephemeral, decoded->data);
  if (!shared.ok()) return shared.error();
  if (std::all_of(shared->begin(), shared->end(), [](char c) { return c == 0; })) {
    return core::Error::New("invalid X25519 recipient");
  }
  auto wrap = HkdfSha256(*shared, *share + decoded->data, kX25519Label, 32);
  if (!wrap.ok()) return wrap.error();
  // The nonce can be constant because the wrapping key comes from a fresh ephemeral key and seals
  // just this one message.
  auto body = ChaChaPolySeal(*wrap, std::string(12, '\0'), *file_key);
  if (!body.ok()) return body.error();
  // Ends at "---" without the space, the very bytes ParseHeader keeps as signed_part; the space
  // and the MAC are added after the MAC is computed.
  std::string header = std::string(kIntro) + "-> X25519 " + core::Base64RawStdEncode(*share) +
                       "\n" + StanzaBody(*body) + "---";
  auto mac_key = HkdfSha256(*file_key, "", "header", 32);
  if (!mac_key.ok()) return mac_key.error();
  auto payload = EncryptPayload(*file_key, plain);
  if (!payload.ok()) return payload.error();
  return Armor(header + " " + core::Base64RawStdEncode(HmacSha256(*mac_key, header)) + "\n" +
               *payload);
}

}  // namespace platform::sops
