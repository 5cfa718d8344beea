/*
 * Encodes bytes three at a time into four characters, and decodes by collecting six bits per
 * character until a byte is full. The public encoders differ only in the alphabet and padding they
 * pass to Encode, while one decoder accepts what each of them produces.
 */
#include "platform/cloud/base64.h"

#include <array>

namespace platform::cloud {
namespace {

using platform::core::Error;

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second with four zero bits at its end: "f" is 102, giving
    // 25 and 32, or "Zg".
    uint32_t v = uint8_t(data[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, true); }
std::string Base64RawURLEncode(std::string_view data) { return Encode(data, kURL, false); }
std::string Base64RawStdEncode(std::string_view data) { return Encode(data, kStd, false); }

platform::core::Result<std::string> Base64Decode(std::string_view text) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) {
      t[static_cast<uint8_t>(kStd[i])] = static_cast<int8_t>(i);
      t[static_cast<uint8_t>(kURL[i])] = static_cast<int8_t>(i);
    }
    return t;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return Error::New("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = table[static_cast<uint8_t>(text[i])];
    if (v < 0) return Error::Format("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 6 bits are waiting before a character is added, so each one completes no more than
    // one byte. Bits left at the end are dropped: "Zg" holds 12, of which 8 are used.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace platform::cloud
