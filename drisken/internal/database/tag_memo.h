// The decoded tag lists of the stored values read last, so that the many
// policies that evaluate one repository after a scan decode its list once
// and share it instead of each holding a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace drisken::database {

using platform::core::Error;
using platform::core::Result;

// A decoded list shared by its readers; never changed once built.
using TagList = std::shared_ptr<const std::vector<std::string>>;

class TagListMemo {
 public:
  using Decoder = std::function<Result<std::vector<std::string>>(std::string_view stored)>;

  // Keeps at most `capacity` lists, dropping the one used longest ago.
  explicit TagListMemo(size_t capacity) : capacity_(capacity) {}

  // The list of `stored`, the bytes the database holds under `name` now.
  // A list is handed out only for exactly the bytes it was decoded from: a
  // new revision replaces the entry on its first read.
  Result<TagList> Get(const std::string& name, std::string_view stored, const Decoder& decode);
  // Drops the entry of `name`, once its stored value is replaced.
  void Forget(const std::string& name);

 private:
  struct Entry {
    std::string name;
    std::string stored;
    TagList tags;
    uint64_t used = 0;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  size_t capacity_;
  uint64_t clock_ = 0;
};

}  // namespace drisken::database
