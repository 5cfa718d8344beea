// A gzip decompressing Source over another Source, with multi-member
// streams read as one.
#pragma once

#include <zlib.h>

#include <memory>
#include <vector>

#include "pkg/tar/source.h"

namespace pkg::tar {

class GzipSource : public Source {
 public:
  // Reads and checks the gzip header at once: "gzip: invalid header" for
  // data that is not gzip, "EOF" for an empty stream.
  static platform::core::Result<std::unique_ptr<GzipSource>> Open(Source& in);
  ~GzipSource() override;

  platform::core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  explicit GzipSource(Source& in);
  platform::core::Error Fill();

  Source& in_;
  z_stream z_{};
  std::vector<char> in_buf_;
  bool in_eof_ = false;
  bool member_done_ = false;
  bool done_ = false;
};

}  // namespace pkg::tar
