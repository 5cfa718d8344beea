/*
 * Turns single leaves into ENC strings and back. EncryptValue takes a leaf's bytes from LeafBytes,
 * seals them with AES-GCM and records the kind of leaf as the type; DecryptValue opens the data
 * and lets that type choose how the text is parsed. The additional data is authenticated but not
 * stored in the string, so both directions must be given the same aad as well as the same key.
 */
#include "platform/sops/value.h"

#include <openssl/rand.h>
#include <re2/re2.h>

#include <charconv>
#include <cstdlib>

#include "platform/core/base64.h"
#include "platform/core/strings.h"
#include "platform/sops/crypto.h"

namespace platform::sops {
namespace {

using core::Error;

// Go's strconv.Atoi: an optional sign and decimal digits, within int64.
core::Result<int64_t> Atoi(std::string_view s) {
  if (s.empty()) return Error::New("strconv.Atoi: parsing \"\": invalid syntax");
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int64_t v = 0;
  // from_chars takes a leading minus but not a plus, so a plus is stepped over: "+5" gives 5.
  // Trailing characters, as in "5x", leave end short, and a number beyond int64 sets ec; both get
  // the same error below.
  auto [end, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), v);
  if (digits.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Error::Format("strconv.Atoi: parsing {}: invalid syntax", core::Quote(s));
  }
  return v;
}

core::Result<double> ParseFloat(std::string_view s) {
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5x" leaves end before the last
  // character and is refused.
  if (text.empty() || end != text.c_str() + text.size()) {
    return Error::Format("strconv.ParseFloat: parsing {}: invalid syntax", core::Quote(s));
  }
  return v;
}

// Shortest decimal form without exponent, as Go's FormatFloat(f, 'f', -1).
std::string FloatText(double v) {
  // Fixed notation writes out all the zeros: 1e300 takes 301 digits, hence the large buffer.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

}  // namespace

std::string AdditionalData(const std::vector<std::string>& path) {
  std::string out;
  // The path {"db", "pass"} gives "db:pass:", and an empty path gives empty text.
  for (const std::string& p : path) out += p + ":";
  return out;
}

core::Result<Value> DecryptValue(std::string_view text, std::string_view key,
                                 std::string_view aad) {
  // EncryptValue writes an empty string as empty text, so there is nothing to open.
  if (text.empty()) return Value{std::string()};
  // Static, so the pattern is compiled on the first call and not for each value.
  static const RE2 kFormat(R"(^ENC\[AES256_GCM,data:(.+),iv:(.+),tag:(.+),type:(.+)\])");
  std::string data, iv, tag, type;
  if (!RE2::PartialMatch(text, kFormat, &data, &iv, &tag, &type)) {
    return Error::Format("Input string {} does not match sops' data format", text);
  }
  auto raw_data = core::Base64DecodeStd(data, "");
  if (!raw_data.ok()) return Error::Wrap(raw_data.error(), "Error base64-decoding data");
  auto raw_iv = core::Base64DecodeStd(iv, "");
  if (!raw_iv.ok()) return Error::Wrap(raw_iv.error(), "Error base64-decoding iv");
  auto raw_tag = core::Base64DecodeStd(tag, "");
  if (!raw_tag.ok()) return Error::Wrap(raw_tag.error(), "Error base64-decoding tag");
  // Opening fails unless key, iv, data and aad are those used for sealing, so a value moved to
  // another path does not decrypt there.
  auto plain = AesGcmOpen(key, *raw_iv, *raw_data, *raw_tag, aad);
  if (!plain.ok()) return Error::Wrap(plain.error(), "Could not decrypt with AES_GCM");
  std::string& s = *plain;
  // Value has no kind for bytes or times: both become text, and encrypting them again records them
  // as "str".
  if (type == "str" || type == "bytes" || type == "time") return Value{std::move(s)};
  if (type == "comment") return Value{Comment{std::move(s)}};
  if (type == "int") {
    auto v = Atoi(s);
    if (!v.ok()) return v.error();
    return Value{*v};
  }
  if (type == "float") {
    auto v = ParseFloat(s);
    if (!v.ok()) return v.error();
    return Value{*v};
  }
  if (type == "bool") {
    auto v = core::ParseBool(s);
    if (!v.ok()) return v.error();
    return Value{*v};
  }
  return Error::Format("Unknown datatype: {}", type);
}

core::Result<std::string> LeafBytes(const Value& leaf) {
  if (auto* s = std::get_if<std::string>(&leaf.v)) return *s;
  if (auto* c = std::get_if<Comment>(&leaf.v)) return c->text;
  if (auto* i = std::get_if<int64_t>(&leaf.v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&leaf.v)) return FloatText(*d);
  // This spelling is what EncryptValue seals and what counts toward the MAC, so writing "true"
  // instead would change the MAC of the same document.
  if (auto* b = std::get_if<bool>(&leaf.v)) return std::string(*b ? "True" : "False");
  return Error::New("value is not a leaf");
}

core::Result<std::string> EncryptValue(const Value& leaf, std::string_view key,
                                       std::string_view aad) {
  auto bytes = LeafBytes(leaf);
  if (!bytes.ok()) return bytes.error();
  // LeafBytes has already refused null, branches and lists, so the last case can only be a bool.
  const char* type = std::holds_alternative<std::string>(leaf.v) ? "str"
                     : std::holds_alternative<Comment>(leaf.v)   ? "comment"
                     : std::holds_alternative<int64_t>(leaf.v)   ? "int"
                     : std::holds_alternative<double>(leaf.v)    ? "float"
                                                                 : "bool";
  if (bytes->empty() && std::holds_alternative<std::string>(leaf.v)) return std::string();
  std::string iv(32, '\0');
  // GCM must not reuse a nonce under one key, so a failure here has to stop the encryption and not
  // go on with the zero-filled iv.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 32) != 1)
    return Error::New("no random bytes");
  std::string tag;
  auto sealed = AesGcmSeal(key, iv, *bytes, aad, tag);
  if (!sealed.ok()) return sealed.error();
  return "ENC[AES256_GCM,data:" + core::Base64Encode(*sealed) + ",iv:" + core::Base64Encode(iv) +
         ",tag:" + core::Base64Encode(tag) + ",type:" + type + "]";
}

}  // namespace platform::sops
