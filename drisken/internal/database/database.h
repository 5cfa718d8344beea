// The tag database: the full tag list of every scanned repository, one key
// per canonical image name, in an embedded RocksDB store whose values live
// in blob files. Every write replaces the whole list; the blob garbage that
// leaves behind is reclaimed by the collector in gc.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drisken/internal/database/tag_memo.h"
#include "platform/core/result.h"

namespace rocksdb {
class DB;
}

namespace drisken::database {

using platform::core::Error;
using platform::core::Result;

// The read side, all the ImagePolicy reconciler needs.
class DatabaseReader {
 public:
  virtual ~DatabaseReader() = default;
  // The stored list, empty (and no error) when the name was never stored.
  virtual Result<std::vector<std::string>> Tags(const std::string& name) = 0;
  // The same list without a copy of its own, for readers that only look.
  virtual Result<TagList> SharedTags(const std::string& name) {
    auto tags = Tags(name);
    if (!tags.ok()) return tags.error();
    return std::make_shared<const std::vector<std::string>>(std::move(*tags));
  }
};

// Read and write, for the ImageRepository reconciler.
class Database : public DatabaseReader {
 public:
  // Stores the list as compact JSON and returns its revision.
  virtual Result<std::string> SetTags(const std::string& name,
                                      const std::vector<std::string>& tags) = 0;
};

// The revision of a stored value: the decimal Adler-32 of its bytes.
std::string Revision(std::string_view stored);
// The stored form of a list: a compact JSON array of strings.
std::string EncodeTags(const std::vector<std::string>& tags);

// What one value-log collection pass did.
enum class GCOutcome { kRewrote, kNothingToRewrite };

class TagDatabase : public Database {
 public:
  // Opens (creating when missing) the store in `dir`; blob files are cut at
  // `value_log_file_size` bytes. A second opener of the same directory fails.
  static Result<std::unique_ptr<TagDatabase>> Open(const std::string& dir,
                                                   int64_t value_log_file_size);
  ~TagDatabase() override;
  TagDatabase(const TagDatabase&) = delete;
  TagDatabase& operator=(const TagDatabase&) = delete;

  Result<std::vector<std::string>> Tags(const std::string& name) override;
  // Readers of the same stored value share one decoded list.
  Result<TagList> SharedTags(const std::string& name) override;
  Result<std::string> SetTags(const std::string& name,
                              const std::vector<std::string>& tags) override;

  // One collection pass: accounts the garbage of every blob file, then
  // rewrites the oldest files up to the first whose stale share reaches
  // `discard_ratio`.
  Result<GCOutcome> CollectValueLog(double discard_ratio);
  // Writes the in-memory table out, as the store does on its own once full.
  Error Flush();

  // Stops background work and closes the store; further calls fail.
  void Close();

 private:
  explicit TagDatabase(rocksdb::DB* db) : db_(db) {}
  rocksdb::DB* db_;
  // A few repositories' lists: policies mostly evaluate one repository's
  // new list in a burst after its scan.
  TagListMemo memo_{8};
};

}  // namespace drisken::database
