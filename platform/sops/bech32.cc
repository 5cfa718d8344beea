/*
 * Turns bytes into checksummed bech32 text and back. Encoding regroups the bytes into 5-bit
 * symbols; decoding undoes this once the separator and checksum have passed. Both directions run
 * the checksum over the expanded prefix followed by the symbols, so it covers the prefix as well
 * as the data. Decoding errors do not quote the input.
 */
#include "platform/sops/bech32.h"

#include <cctype>
#include <cstdint>
#include <vector>

namespace platform::sops {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The state stays within 30 bits: `top` takes the upper five, the rest moves up by five to admit
// the next symbol, and each set bit of `top` folds in its own constant.
uint32_t Polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint8_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// High bits of each character, a zero, then the low bits: "age" becomes 3 3 3 0 1 7 5.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

// Regroups bits; `pad` for encoding, strict zero padding for decoding.
bool ConvertBits(const std::vector<uint8_t>& in, int from, int to, bool pad,
                 std::vector<uint8_t>& out) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  for (uint8_t v : in) {
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back((acc >> bits) & maxv);
    }
  }
  if (pad) {
    // 0xff regrouped from 8 to 5 bits gives 31 and leaves three bits, padded to 28.
    if (bits > 0) out.push_back((acc << (to - bits)) & maxv);
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return false;
  }
  return true;
}

}  // namespace

core::Result<Bech32> Bech32Decode(std::string_view text) {
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return core::Error::New("invalid character in bech32 text");
    lower |= std::islower(static_cast<unsigned char>(c)) != 0;
    upper |= std::isupper(static_cast<unsigned char>(c)) != 0;
  }
  if (lower && upper) return core::Error::New("mixed case in bech32 text");
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // '1' is not in the character set, so the last one must be the separator, even if the prefix
  // holds others.
  size_t sep = s.rfind('1');
  // At least six symbols must follow the separator; removing the checksum below relies on it.
  if (sep == std::string::npos || sep == 0 || sep + 7 > s.size()) {
    return core::Error::New("invalid bech32 separator position");
  }
  std::string hrp = s.substr(0, sep);
  std::vector<uint8_t> values = HrpExpand(hrp);
  std::vector<uint8_t> data;
  for (size_t i = sep + 1; i < s.size(); ++i) {
    size_t d = kCharset.find(s[i]);
    if (d == std::string_view::npos) return core::Error::New("invalid bech32 character");
    data.push_back(static_cast<uint8_t>(d));
  }
  values.insert(values.end(), data.begin(), data.end());
  if (Polymod(values) != 1) return core::Error::New("invalid bech32 checksum");
  data.resize(data.size() - 6);
  std::vector<uint8_t> bytes;
  if (!ConvertBits(data, 5, 8, false, bytes)) return core::Error::New("invalid bech32 padding");
  return Bech32{hrp, std::string(bytes.begin(), bytes.end())};
}

std::string Bech32Encode(std::string_view hrp, std::string_view data) {
  std::vector<uint8_t> five;
  ConvertBits(std::vector<uint8_t>(data.begin(), data.end()), 8, 5, true, five);
  std::vector<uint8_t> values = HrpExpand(hrp);
  values.insert(values.end(), five.begin(), five.end());
  values.insert(values.end(), 6, 0);
  // This XOR makes the decoder's run over the finished symbols end at 1.
  uint32_t mod = Polymod(values) ^ 1;
  std::string out(hrp);
  out += '1';
  for (uint8_t v : five) out += kCharset[v];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

}  // namespace platform::sops
