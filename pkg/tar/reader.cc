/*
 * Parses a tar stream block by block into headers and entry data. Next skips whatever the caller
 * left unread of the current entry, then reads 512-byte blocks, gathering overrides from meta
 * entries until it reaches a real one. Read then hands out that entry's bytes, with remaining_ and
 * padding_ as the shared record of where the stream stands. The source is read forwards only, so
 * an entry's data must be taken before the following call of Next.
 */
#include "pkg/tar/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

namespace pkg::tar {

using platform::core::Error;
using platform::core::Result;

namespace {

constexpr size_t kBlock = 512;
constexpr int64_t kMaxSpecialSize = 1 << 20;  // long names and PAX records

// Bytes from n to the next block boundary. For 1300 that is 512 - 276 = 236; for 1024 it is 512 %
// 512 = 0, which is why the remainder is taken twice.
int64_t Padding(int64_t n) { return (static_cast<int64_t>(kBlock) - n % kBlock) % kBlock; }

std::string CString(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

// Octal with surrounding spaces and NULs, or base-256 when the high bit of
// the first byte is set.
bool ParseNumeric(const char* p, size_t n, int64_t& out) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  if (n > 0 && (b[0] & 0x80)) {
    // Two's complement base-256.
    const bool neg = b[0] & 0x40;
    // A negative number is gathered from inverted bytes and turned back as -v - 1: a field of 0xff
    // bytes gives v = 0 and so -1.
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = neg ? static_cast<unsigned char>(~b[i]) : b[i];
      if (i == 0) c &= 0x7f;
      // One more shift would push set bits out at the top.
      if (v >> 56) return false;
      v = v << 8 | c;
    }
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = neg ? -static_cast<int64_t>(v) - 1 : static_cast<int64_t>(v);
    return true;
  }
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  size_t j = n;
  while (j > i && (p[j - 1] == ' ' || p[j - 1] == '\0')) --j;
  // A blank field has no digits left after trimming and reads as 0.
  int64_t v = 0;
  for (size_t k = i; k < j; ++k) {
    if (p[k] < '0' || p[k] > '7') return false;
    // v may be at most 2^60 - 1 here, so that v * 8 + 7 still fits in int64_t.
    if (v > (std::numeric_limits<int64_t>::max() >> 3)) return false;
    v = v * 8 + (p[k] - '0');
  }
  out = v;
  return true;
}

// The sum covers the whole block, with its own field counted as eight spaces. Both readings of a
// byte are accepted, as some old writers summed signed chars: 0xff adds 255 in one and -1 in the
// other.
bool ChecksumOK(const char* blk) {
  int64_t want = 0;
  if (!ParseNumeric(blk + 148, 8, want)) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    const unsigned char u = in_field ? ' ' : static_cast<unsigned char>(blk[i]);
    unsigned_sum += u;
    signed_sum += in_field ? ' ' : static_cast<signed char>(blk[i]);
  }
  return want == unsigned_sum || want == signed_sum;
}

// "len key=value\n" records.
bool ParsePax(std::string_view body, std::map<std::string, std::string>& out) {
  while (!body.empty()) {
    size_t sp = body.find(' ');
    if (sp == std::string_view::npos || sp == 0) return false;
    // len counts the whole record, with its own digits, the space and the newline. In "12
    // path=a/b\n" sp is 2, so rec starts at 3 and has 12 - 2 - 2 = 8 characters.
    size_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      // Testing len against the body before each step keeps the multiplication from overflowing.
      if (body[i] < '0' || body[i] > '9' || len > body.size()) return false;
      len = len * 10 + static_cast<size_t>(body[i] - '0');
    }
    if (len <= sp + 1 || len > body.size() || body[len - 1] != '\n') return false;
    std::string_view rec = body.substr(sp + 1, len - sp - 2);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
    body.remove_prefix(len);
  }
  return true;
}

bool ParseDecimal(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > (std::numeric_limits<int64_t>::max() - 9) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

const Error& ErrHeader() {
  static const Error e = Error::New("archive/tar: invalid tar header");
  return e;
}

// Loops because a source may return fewer bytes than asked for. An end before the first byte is
// reported through eof if eof_ok is set; eof may be null only when it isn't.
Error Reader::ReadFull(char* buf, size_t n, bool eof_ok, bool* eof) {
  size_t got = 0;
  while (got < n) {
    auto r = in_.Read(buf + got, n - got);
    if (!r.ok()) return r.error();
    if (*r == 0) {
      if (got == 0 && eof_ok) {
        *eof = true;
        return Error();
      }
      return ErrUnexpectedEOF();
    }
    got += *r;
  }
  return Error();
}

// Discards by reading, as Source has no seek.
Error Reader::Skip(int64_t n) {
  char buf[8192];
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
    if (Error e = ReadFull(buf, k, false, nullptr)) return e;
    n -= static_cast<int64_t>(k);
  }
  return Error();
}

Result<std::string> Reader::ReadBody(int64_t size) {
  // Checked before the allocation, so a header can't make this reserve more than 1 MiB.
  if (size < 0 || size > kMaxSpecialSize) return ErrHeader();
  std::string body(static_cast<size_t>(size), '\0');
  if (Error e = ReadFull(body.data(), body.size(), false, nullptr)) return e;
  if (Error e = Skip(Padding(size))) return e;
  return body;
}

Result<bool> Reader::Next(Header& h) {
  // Leave the current entry.
  if (Error e = Skip(remaining_ + padding_)) return e;
  // From here until a new entry is set up, Read returns 0.
  remaining_ = padding_ = 0;

  // Overrides for the next real entry. They are local to the call, so they can't carry over to the
  // entry after it.
  std::map<std::string, std::string> pax;
  std::string long_name, long_link;
  bool have_long_name = false, have_long_link = false;
  char blk[kBlock];
  for (;;) {
    bool eof = false;
    if (Error e = ReadFull(blk, kBlock, true, &eof)) return e;
    if (eof) return false;
    // Has to come before the checksum test: a zero block stores a sum of 0 but adds up to 8 * 32 =
    // 256.
    if (std::all_of(blk, blk + kBlock, [](char c) { return c == '\0'; })) {
      // A zero block must be followed by another one (or nothing).
      if (Error e = ReadFull(blk, kBlock, true, &eof)) return e;
      if (eof || std::all_of(blk, blk + kBlock, [](char c) { return c == '\0'; })) return false;
      return ErrHeader();
    }
    if (!ChecksumOK(blk)) return ErrHeader();

    // Filled in separately, so h stays unchanged when Next fails or reaches the end.
    Header cur;
    cur.typeflag = blk[156];
    int64_t size = 0;
    if (!ParseNumeric(blk + 124, 12, size) || !ParseNumeric(blk + 100, 8, cur.mode) ||
        !ParseNumeric(blk + 136, 12, cur.mtime)) {
      return ErrHeader();
    }
    if (size < 0) return ErrHeader();

    // Meta entries describe the entry that follows.
    if (cur.typeflag == 'x' || cur.typeflag == 'g') {
      auto body = ReadBody(size);
      if (!body.ok()) return body.error();
      std::map<std::string, std::string> recs;
      if (!ParsePax(*body, recs)) return ErrHeader();
      if (cur.typeflag == 'x') {
        for (auto& [k, v] : recs) pax[k] = v;
      }
      continue;
    }
    if (cur.typeflag == 'L' || cur.typeflag == 'K') {
      auto body = ReadBody(size);
      if (!body.ok()) return body.error();
      std::string v = CString(body->data(), body->size());
      if (cur.typeflag == 'L') {
        long_name = std::move(v);
        have_long_name = true;
      } else {
        long_link = std::move(v);
        have_long_link = true;
      }
      continue;
    }

    cur.name = CString(blk, 100);
    cur.linkname = CString(blk + 157, 100);
    // GNU headers have other bytes here, so their prefix area isn't taken for part of a name. The
    // literal is split because \0 followed directly by 00 would be read as one octal escape.
    const bool ustar = std::memcmp(blk + 257,
                                   "ustar\0"
                                   "00",
                                   8) == 0;
    if (ustar) {
      std::string prefix = CString(blk + 345, 155);
      if (!prefix.empty()) cur.name = prefix + "/" + cur.name;
    }
    // Later assignments win: a PAX path over a GNU long name, and that over the header's own
    // field.
    if (have_long_name) cur.name = long_name;
    if (have_long_link) cur.linkname = long_link;
    if (auto it = pax.find("path"); it != pax.end()) cur.name = it->second;
    if (auto it = pax.find("linkpath"); it != pax.end()) cur.linkname = it->second;
    if (auto it = pax.find("size"); it != pax.end()) {
      if (!ParseDecimal(it->second, size)) return ErrHeader();
    }
    if (auto it = pax.find("mtime"); it != pax.end()) {
      const std::string& v = it->second;
      size_t dot = v.find('.');
      if (!ParseDecimal(v.substr(0, dot), cur.mtime)) return ErrHeader();
      if (dot != std::string::npos) {
        // Nine digits make nanoseconds: a fraction of "5" is padded to 500000000, and digits past
        // the ninth are dropped.
        std::string frac = v.substr(dot + 1, 9);
        frac.resize(9, '0');
        if (!ParseDecimal(frac, cur.mtime_nsec)) return ErrHeader();
      }
    }
    // Legacy archives mark directories with a trailing slash.
    if (cur.typeflag == kTypeRegA) {
      // Looks at the final name, so it has to follow the overrides.
      cur.typeflag = !cur.name.empty() && cur.name.back() == '/' ? kTypeDir : kTypeReg;
    }
    // The declared size stays in the header (size caps and length checks
    // use it); entries of header-only types have no data to read.
    cur.size = size;
    const int64_t data = HasData(cur.typeflag) ? size : 0;
    remaining_ = data;
    padding_ = Padding(data);
    h = std::move(cur);
    return true;
  }
}

Result<size_t> Reader::Read(char* buf, size_t n) {
  if (remaining_ == 0) return size_t{0};
  // Stops short of the padding, which Next skips. n must be above 0 while data is left, since a
  // read of 0 bytes counts as a stream cut off inside the entry.
  size_t k = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  auto r = in_.Read(buf, k);
  if (!r.ok()) return r.error();
  if (*r == 0) return ErrUnexpectedEOF();
  remaining_ -= static_cast<int64_t>(*r);
  return *r;
}

}  // namespace pkg::tar
