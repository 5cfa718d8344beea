/*
 * Produces tar streams block by block and compresses byte streams to gzip, both handing their
 * output to a sink. For each entry WriteHeader comes first, then Write until the declared size is
 * used up; Close ends the archive. The count of bytes still owed enforces this order, and the
 * padding of an entry is written only when the next header or Close arrives. Values too long for
 * the fixed header fields go into a PAX record block in front of the entry.
 */
#include "pkg/tar/writer.h"

#include <cstring>

namespace pkg::tar {

using platform::core::Error;

namespace {

constexpr size_t kBlock = 512;

// Fills the field with zeros and then sets digits from the right: 0644 in 8 bytes becomes
// "0000644" and a NUL. Higher digits that do not fit are dropped, so callers limit the value
// first.
void PutOctal(char* field, size_t n, int64_t v) {
  // n-1 digits and a NUL.
  std::memset(field, '0', n - 1);
  field[n - 1] = '\0';
  for (size_t i = n - 1; i > 0 && v > 0; --i) {
    field[i - 1] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
}

// Three bits per digit: a 12-byte field has 11 digits and holds up to 8589934591.
bool FitsOctal(int64_t v, size_t n) { return v >= 0 && v < (int64_t{1} << (3 * (n - 1))); }

std::string PaxRecord(std::string_view key, std::string_view value) {
  // The length counts itself, so find the fixed point.
  const size_t base = key.size() + value.size() + 3;  // ' ', '=', '\n'
  // With base 98 the guess goes 99, 100, 101 and stops, since the number grows to three digits on
  // the way.
  size_t len = base + 1;
  while (std::to_string(len).size() + base != len) len = std::to_string(len).size() + base;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

Error Writer::WriteBlock(const Header& h, std::string_view name, char typeflag, int64_t size) {
  char blk[kBlock] = {};
  std::memcpy(blk, name.data(), std::min(name.size(), size_t{100}));
  PutOctal(blk + 100, 8, h.mode & 07777777);
  PutOctal(blk + 108, 8, 0);
  PutOctal(blk + 116, 8, 0);
  // A size that does not fit is stored as 0 here; WriteHeader has already put the real one in a
  // PAX record.
  PutOctal(blk + 124, 12, FitsOctal(size, 12) ? size : 0);
  PutOctal(blk + 136, 12, FitsOctal(h.mtime, 12) ? h.mtime : 0);
  blk[156] = typeflag;
  std::memcpy(blk + 157, h.linkname.data(), std::min(h.linkname.size(), size_t{100}));
  // The literal is split so that the digits are not read as part of the "\0" escape.
  std::memcpy(blk + 257,
              "ustar\0"
              "00",
              8);
  PutOctal(blk + 329, 8, 0);
  PutOctal(blk + 337, 8, 0);
  // The checksum counts its own field as spaces, so it must be computed after every other field is
  // set. The largest sum, 512 * 255 = 130560, fits the six digits.
  std::memset(blk + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(blk[i]);
  PutOctal(blk + 148, 7, sum);
  blk[155] = ' ';
  return sink_(std::string_view(blk, kBlock));
}

Error Writer::WriteHeader(const Header& h) {
  if (remaining_ != 0) return Error::New("archive/tar: missed writing data of the previous entry");
  if (Error e = Pad()) return e;
  std::string pax;
  if (h.name.size() > 100) pax += PaxRecord("path", h.name);
  if (h.linkname.size() > 100) pax += PaxRecord("linkpath", h.linkname);
  if (!FitsOctal(h.size, 12)) pax += PaxRecord("size", std::to_string(h.size));
  if (!pax.empty()) {
    Header ph;
    ph.mode = 0644;
    if (Error e = WriteBlock(ph, "PaxHeaders/entry", 'x', static_cast<int64_t>(pax.size()))) {
      return e;
    }
    // The header above carries the unpadded length. The records bypass Write, so they are padded
    // to whole blocks here rather than by Pad.
    pax.resize((pax.size() + kBlock - 1) / kBlock * kBlock, '\0');
    if (Error e = sink_(pax)) return e;
  }
  if (Error e = WriteBlock(h, h.name, h.typeflag, h.size)) return e;
  // Links, directories and devices carry no data whatever size they declare.
  remaining_ = HasData(h.typeflag) ? h.size : 0;
  written_ = 0;
  return Error();
}

Error Writer::Write(std::string_view data) {
  if (static_cast<int64_t>(data.size()) > remaining_)
    return Error::New("archive/tar: write too long");
  remaining_ -= static_cast<int64_t>(data.size());
  written_ += static_cast<int64_t>(data.size());
  return sink_(data);
}

// After 5 bytes of data it adds 507 zeros, after 512 none; the outer modulo covers that case.
Error Writer::Pad() {
  const size_t pad = (kBlock - static_cast<size_t>(written_ % kBlock)) % kBlock;
  written_ = 0;
  if (pad == 0) return Error();
  static const char kZeros[kBlock] = {};
  return sink_(std::string_view(kZeros, pad));
}

Error Writer::Close() {
  if (remaining_ != 0) return Error::New("archive/tar: missed writing data of the last entry");
  if (Error e = Pad()) return e;
  // Two zero blocks mark the end of the archive.
  static const char kZeros[2 * kBlock] = {};
  return sink_(std::string_view(kZeros, sizeof kZeros));
}

GzipSink::GzipSink(Sink out, int level) : out_(std::move(out)) {
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
}

GzipSink::~GzipSink() { deflateEnd(&z_); }

// A full buffer may mean more output is waiting, so the loop goes on; a finish also has to reach
// the end of the stream.
Error GzipSink::Deflate(int flush) {
  char buf[64 * 1024];
  int rc;
  do {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) return Error::New("gzip: deflate failed");
    const size_t have = sizeof buf - z_.avail_out;
    if (have > 0) {
      if (Error e = out_(std::string_view(buf, have))) return e;
    }
  } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  return Error();
}

Error GzipSink::Write(std::string_view data) {
  if (closed_) return Error::New("gzip: write after close");
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_.avail_in = static_cast<uInt>(data.size());
  return Deflate(Z_NO_FLUSH);
}

// Writes the remaining data and the gzip trailer, which the destructor does not do. Further calls
// do nothing.
Error GzipSink::Close() {
  if (closed_) return Error();
  closed_ = true;
  z_.next_in = nullptr;
  z_.avail_in = 0;
  return Deflate(Z_FINISH);
}

std::string Gzip(std::string_view data) {
  std::string out;
  GzipSink g([&](std::string_view d) {
    out.append(d);
    return Error();
  });
  (void)g.Write(data);
  (void)g.Close();
  return out;
}

}  // namespace pkg::tar
