// Writer of tar streams (ustar headers, PAX records for long names and
// large sizes) and a gzip compressor.
#pragma once

#include <zlib.h>

#include <functional>
#include <string>
#include <string_view>

#include "pkg/tar/reader.h"
#include "platform/core/error.h"

namespace pkg::tar {

// Receives the bytes a writer produces.
using Sink = std::function<platform::core::Error(std::string_view)>;

class Writer {
 public:
  explicit Writer(Sink sink) : sink_(std::move(sink)) {}

  // Starts an entry; exactly h.size bytes of data must follow through Write.
  platform::core::Error WriteHeader(const Header& h);
  platform::core::Error Write(std::string_view data);
  // Pads the last entry and writes the end-of-archive blocks.
  platform::core::Error Close();

 private:
  platform::core::Error Pad();
  platform::core::Error WriteBlock(const Header& h, std::string_view name, char typeflag,
                                   int64_t size);

  Sink sink_;
  int64_t remaining_ = 0;
  int64_t written_ = 0;
};

// A gzip compressor in front of a sink.
class GzipSink {
 public:
  explicit GzipSink(Sink out, int level = Z_DEFAULT_COMPRESSION);
  ~GzipSink();
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  platform::core::Error Write(std::string_view data);
  platform::core::Error Close();
  Sink AsSink() {
    return [this](std::string_view d) { return Write(d); };
  }

 private:
  platform::core::Error Deflate(int flush);

  Sink out_;
  z_stream z_{};
  bool closed_ = false;
};

// Compresses a whole buffer.
std::string Gzip(std::string_view data);

}  // namespace pkg::tar
