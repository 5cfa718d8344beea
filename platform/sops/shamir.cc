/*
 * Splits a secret byte by byte over GF(2^8) and rebuilds it by Lagrange interpolation at x = 0.
 * Mul and Inverse supply the field arithmetic, where adding and subtracting are both xor. A part
 * carries one y byte per secret byte and its own x as the last byte, so ShamirCombine needs no
 * other record of which part is which.
 */
#include "platform/sops/shamir.h"

#include <openssl/rand.h>

#include <cstdint>
#include <set>

namespace platform::sops {
namespace {

// Shift-and-add: a is doubled once per bit of b and xored into r where that bit is set. 0x1B folds
// back the bit shifted out of the top, so 0x80 times 2 gives 0x1B.
uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return r;
}

// Nonzero elements satisfy a^255 = 1, which makes a^254 the inverse.
uint8_t Inverse(uint8_t a) {  // a^254
  uint8_t r = 1;
  for (int i = 0; i < 254; ++i) r = Mul(r, a);
  return r;
}

}  // namespace

core::Result<std::string> ShamirCombine(const std::vector<std::string>& parts) {
  if (parts.size() < 2)
    return core::Error::New("less than two parts cannot be used to reconstruct the secret");
  size_t len = parts[0].size();
  if (len < 2) return core::Error::New("parts must be at least two bytes");
  std::set<uint8_t> xs;
  for (const std::string& p : parts) {
    if (p.size() != len) return core::Error::New("all parts must be the same length");
    // Equal x bytes would make xj ^ xi zero, which has no inverse.
    if (!xs.insert(static_cast<uint8_t>(p.back())).second)
      return core::Error::New("duplicate part detected");
  }
  std::string secret(len - 1, '\0');
  for (size_t i = 0; i < parts.size(); ++i) {
    // Lagrange basis at x = 0: prod x_j / (x_j - x_i); subtraction is xor.
    uint8_t xi = static_cast<uint8_t>(parts[i].back());
    uint8_t basis = 1;
    for (size_t j = 0; j < parts.size(); ++j) {
      if (j == i) continue;
      uint8_t xj = static_cast<uint8_t>(parts[j].back());
      basis = Mul(basis, Mul(xj, Inverse(xj ^ xi)));
    }
    // The basis depends on the x bytes alone, so one factor serves all y bytes of this part.
    for (size_t k = 0; k + 1 < len; ++k) {
      secret[k] = static_cast<char>(static_cast<uint8_t>(secret[k]) ^
                                    Mul(basis, static_cast<uint8_t>(parts[i][k])));
    }
  }
  return secret;
}

std::vector<std::string> ShamirSplit(const std::string& secret, int parts, int threshold) {
  std::vector<std::string> out(parts, std::string(secret.size() + 1, '\0'));
  std::string coeffs(threshold - 1, '\0');
  for (size_t i = 0; i < secret.size(); ++i) {
    // A random polynomial with the secret byte as constant term, evaluated
    // at x = 1..parts by Horner's rule.
    RAND_bytes(reinterpret_cast<unsigned char*>(coeffs.data()), threshold - 1);
    for (int p = 0; p < parts; ++p) {
      uint8_t x = static_cast<uint8_t>(p + 1), y = 0;
      // With threshold 3 this and the next line compute (c1 * x + c0) * x + secret byte.
      for (int c = threshold - 2; c >= 0; --c) y = Mul(y, x) ^ static_cast<uint8_t>(coeffs[c]);
      out[p][i] = static_cast<char>(Mul(y, x) ^ static_cast<uint8_t>(secret[i]));
    }
  }
  // x starts at 1 because the polynomial's value at x = 0 is the secret byte itself.
  for (int p = 0; p < parts; ++p) out[p].back() = static_cast<char>(p + 1);
  return out;
}

}  // namespace platform::sops
