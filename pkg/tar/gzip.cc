/*
 * Turns a gzip stream into plain bytes on demand with zlib. Open sets up the decoder and looks at
 * the magic without consuming it; Read then inflates into the caller's buffer, and Fill tops up
 * the input when it runs low. The input position lives in z_, which points into in_buf_. Three
 * flags carry over between reads: the end of the input, of the current member and of the whole
 * stream.
 */
#include "pkg/tar/gzip.h"

#include <cstring>

namespace pkg::tar {

using platform::core::Error;
using platform::core::Result;

namespace {
constexpr size_t kInBuf = 256 * 1024;
const Error& ErrInvalidHeader() {
  static const Error e = Error::New("gzip: invalid header");
  return e;
}
const Error& ErrChecksum() {
  static const Error e = Error::New("gzip: invalid checksum");
  return e;
}
}  // namespace

GzipSource::GzipSource(Source& in) : in_(in), in_buf_(kInBuf) {}

GzipSource::~GzipSource() { inflateEnd(&z_); }

// Moves unread bytes to the front, then reads once behind them. After the input has ended it
// succeeds without adding anything, so callers must look at avail_in again. Call it only with room
// left in the buffer: a read of zero bytes is taken for the end.
Error GzipSource::Fill() {
  if (in_eof_) return Error();
  // Keep unread input at the front.
  if (z_.avail_in > 0 && z_.next_in != reinterpret_cast<Bytef*>(in_buf_.data())) {
    std::memmove(in_buf_.data(), z_.next_in, z_.avail_in);
  }
  z_.next_in = reinterpret_cast<Bytef*>(in_buf_.data());
  auto n = in_.Read(in_buf_.data() + z_.avail_in, in_buf_.size() - z_.avail_in);
  if (!n.ok()) return n.error();
  if (*n == 0) in_eof_ = true;
  z_.avail_in += static_cast<uInt>(*n);
  return Error();
}

Result<std::unique_ptr<GzipSource>> GzipSource::Open(Source& in) {
  std::unique_ptr<GzipSource> g(new GzipSource(in));
  // 15 + 16: gzip wrapper only.
  if (inflateInit2(&g->z_, 15 + 16) != Z_OK) return Error::New("gzip: cannot initialise inflate");
  // The fixed part of the header is ten bytes; look at the magic now so that
  // a stream that is not gzip fails before any entry is read.
  while (g->z_.avail_in < 10 && !g->in_eof_) {
    if (Error e = g->Fill()) return e;
  }
  if (g->z_.avail_in == 0) return Error::New("EOF");
  if (g->z_.avail_in < 10) return ErrUnexpectedEOF();
  const auto* p = g->z_.next_in;
  if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) return ErrInvalidHeader();
  return g;
}

Result<size_t> GzipSource::Read(char* buf, size_t n) {
  if (done_ || n == 0) return size_t{0};
  z_.next_out = reinterpret_cast<Bytef*>(buf);
  z_.avail_out = static_cast<uInt>(n);
  // Loops until at least one byte is out, since returning 0 would tell the caller that the stream
  // has ended.
  while (z_.avail_out == n) {
    if (member_done_) {
      // Another member may follow; trailing bytes must be one.
      if (z_.avail_in == 0 && !in_eof_) {
        if (Error e = Fill()) return e;
      }
      if (z_.avail_in == 0) {
        done_ = true;
        return size_t{0};
      }
      if (z_.avail_in < 2 && !in_eof_) {
        if (Error e = Fill()) return e;
      }
      // A lone 0x1f as the very last byte passes here and fails further down as an unexpected EOF.
      if (z_.next_in[0] != 0x1f || (z_.avail_in > 1 && z_.next_in[1] != 0x8b)) {
        return ErrInvalidHeader();
      }
      // Keeps the input and output positions, so the next member continues in the same buffers.
      inflateReset(&z_);
      member_done_ = false;
    }
    if (z_.avail_in == 0) {
      if (Error e = Fill()) return e;
      if (z_.avail_in == 0) return ErrUnexpectedEOF();
    }
    int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      member_done_ = true;
      continue;
    }
    if (rc == Z_BUF_ERROR) continue;  // needs more input
    if (rc == Z_DATA_ERROR) {
      if (z_.msg && std::strstr(z_.msg, "check")) return ErrChecksum();
      return Error::New(std::string("flate: corrupt input: ") + (z_.msg ? z_.msg : "data error"));
    }
    if (rc != Z_OK) return Error::New("gzip: inflate failed");
  }
  return n - z_.avail_out;
}

}  // namespace pkg::tar
