/*
 * Turns bytes into base64 text and back. The encoding functions pick an alphabet and a padding
 * choice for one shared encoder; the decoding functions pick a lookup table, a padding rule and
 * the characters to ignore for one shared decoder. Decoding gives either the whole result or an
 * error with a position, so bytes decoded before an error are not returned.
 */
#include "platform/core/base64.h"

#include <array>
#include <cstdint>

namespace platform::core {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n =
        (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(n >> s) & 63]);
  }
  // One or two bytes may be left over, and their missing low bits count as zero: "fo" gives the
  // digits 25, 38 and 60, hence "Zm8", plus one '=' when padding is on.
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

// -1 for characters outside the accepted alphabets.
using Table = std::array<int8_t, 256>;

Table MakeTable(bool std_alphabet, bool url_alphabet) {
  Table t{};
  // 0 is the value of 'A', so characters outside the alphabet need a negative mark.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) {
    if (std_alphabet) t[static_cast<uint8_t>(kStd[i])] = static_cast<int8_t>(i);
    // The alphabets differ only in the last two values: with both enabled, '+' and '-' give 62,
    // '/' and '_' give 63.
    if (url_alphabet) t[static_cast<uint8_t>(kURL[i])] = static_cast<int8_t>(i);
  }
  return t;
}

Error Illegal(size_t at) { return Error::Format("illegal base64 data at input byte {}", at); }

Result<std::string> Decode(std::string_view text, const Table& table, bool padding_required,
                           std::string_view skip) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  size_t digits = 0, pads = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Skipped characters still count in i, so error positions refer to the text as passed in.
    if (skip.find(c) != std::string_view::npos) continue;
    if (c == '=') {
      // Padding only completes a group of two or three digits.
      if (digits % 4 < 2 || digits % 4 + pads >= 4) return Illegal(i);
      ++pads;
      continue;
    }
    const int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0 || pads > 0) return Illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++digits;
    // At most 6 bits stay pending, so whatever is shifted out at the top of acc was already
    // written.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  const size_t group = digits % 4;
  // A lone digit carries 6 bits, too few for a byte.
  if (group == 1) return Illegal(text.size());
  const size_t want_pads = group == 0 ? 0 : 4 - group;
  if (pads != 0 && pads != want_pads) return Illegal(text.size());
  if (padding_required && pads != want_pads) return Illegal(text.size());
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, true); }
std::string Base64RawURLEncode(std::string_view data) { return Encode(data, kURL, false); }
std::string Base64RawStdEncode(std::string_view data) { return Encode(data, kStd, false); }

Result<std::string> Base64Decode(std::string_view text) {
  static const Table either = MakeTable(true, true);
  return Decode(text, either, false, {});
}

Result<std::string> Base64DecodeStd(std::string_view text, std::string_view skip) {
  static const Table standard = MakeTable(true, false);
  return Decode(text, standard, true, skip);
}

}  // namespace platform::core
