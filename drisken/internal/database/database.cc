/*
 * Stores each tag list as JSON bytes under one RocksDB key and decodes it on reading through a
 * memo that compares the stored bytes. A write encodes the list, syncs it to disk, drops the memo
 * entry and returns a checksum of the encoded bytes as the revision. Replaced lists stay behind as
 * garbage in blob files until a collection pass measures it and rewrites the oldest files. Once
 * the store is closed the handle is null, and reads, writes, flushes and collection return an
 * error.
 */
#include "drisken/internal/database/database.h"

#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <zlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace drisken::database {

namespace {

std::string Key(const std::string& name) { return "tags:" + name; }

Error FromStatus(const rocksdb::Status& s) { return Error::New(s.ToString()); }

// The stored form is a compact array of strings; without escapes it splits
// at the quotes directly, which is several times faster than a JSON parse on
// lists of thousands of tags. Anything else goes through the JSON parser.
std::optional<std::vector<std::string>> SplitPlainArray(std::string_view v) {
  // A backslash means some tag holds an escape, where a quote need not end the string, so the
  // quick split cannot be used.
  if (v.find('\\') != std::string_view::npos || v.size() < 2 || v.front() != '[' ||
      v.back() != ']') {
    return std::nullopt;
  }
  std::vector<std::string> tags;
  // Commas inside tags are counted too, which at worst reserves too much: ["a,b","c"] reserves
  // three places for two tags.
  tags.reserve(std::count(v.begin(), v.end(), ',') + 1);
  size_t i = 1;
  const size_t end = v.size() - 1;
  if (i == end) return tags;
  while (true) {
    if (v[i] != '"') return std::nullopt;
    // The search runs to the next quote, so commas and brackets inside a tag are plain data.
    size_t close = v.find('"', i + 1);
    if (close == std::string_view::npos || close >= end) return std::nullopt;
    tags.emplace_back(v.substr(i + 1, close - i - 1));
    i = close + 1;
    if (i == end) return tags;
    // After a comma the loop expects another quote, so a trailing comma as in ["a",] is left to
    // the JSON parser, which rejects it.
    if (v[i] != ',') return std::nullopt;
    ++i;
  }
}

Result<std::vector<std::string>> DecodeTags(const std::string& name, std::string_view value) {
  if (auto plain = SplitPlainArray(value)) return std::move(*plain);
  // With exceptions off, malformed input yields a discarded value that is neither null nor an
  // array, so it ends in the decode error below.
  auto parsed = nlohmann::json::parse(value, nullptr, false);
  if (parsed.is_null() && value == "null") return std::vector<std::string>{};
  if (!parsed.is_array()) return Error::Format("failed to decode tags of {}", name);
  std::vector<std::string> tags;
  tags.reserve(parsed.size());
  for (auto& t : parsed) {
    if (!t.is_string()) return Error::Format("failed to decode tags of {}", name);
    tags.push_back(std::move(t.get_ref<std::string&>()));
  }
  return tags;
}

}  // namespace

// For "[]" (bytes 91 and 93) the low sum is 1+91+93 = 185 and the high sum 92+185 = 277, giving
// 277*65536+185 = 18153657.
std::string Revision(std::string_view stored) {
  uLong sum =
      adler32(1L, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size()));
  return std::to_string(sum);
}

std::string EncodeTags(const std::vector<std::string>& tags) {
  // Tags come from registries unvalidated: invalid UTF-8 is replaced rather
  // than failing the whole scan, so the encoding stays deterministic.
  return nlohmann::json(tags).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::unique_ptr<TagDatabase>> TagDatabase::Open(const std::string& dir,
                                                       int64_t value_log_file_size) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.enable_blob_files = true;
  // Even the shortest list goes to a blob file, so the collector's garbage counts cover all
  // values.
  options.min_blob_size = 0;
  // Raised to at least 1 before the cast, since a negative size would turn into a huge unsigned
  // one.
  options.blob_file_size = static_cast<uint64_t>(std::max<int64_t>(value_log_file_size, 1));
  // Garbage is collected by CollectValueLog on the collector's schedule.
  options.enable_blob_garbage_collection = false;
  // One write per scan: a small write buffer flushes often enough that the
  // write-ahead log and the stale lists of a busy repository are dropped by
  // the store's own compactions long before the collector runs.
  options.write_buffer_size = 1 << 20;
  options.max_total_wal_size = 4 << 20;
  options.info_log_level = rocksdb::InfoLogLevel::WARN_LEVEL;
  options.keep_log_file_num = 2;
  rocksdb::DB* db = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(options, dir, &db);
  if (!s.ok()) return FromStatus(s);
  return std::unique_ptr<TagDatabase>(new TagDatabase(db));
}

TagDatabase::~TagDatabase() { Close(); }

void TagDatabase::Close() {
  if (db_ == nullptr) return;
  // Waits for running background jobs before the handle is deleted. Setting the pointer to null
  // afterwards makes a second Close, such as the destructor's, do nothing.
  rocksdb::CancelAllBackgroundWork(db_, true);
  (void)db_->Close();
  delete db_;
  db_ = nullptr;
}

Result<std::vector<std::string>> TagDatabase::Tags(const std::string& name) {
  auto tags = SharedTags(name);
  if (!tags.ok()) return tags.error();
  return **tags;
}

Result<TagList> TagDatabase::SharedTags(const std::string& name) {
  if (db_ == nullptr) return Error::New("database is closed");
  std::string value;
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), Key(name), &value);
  if (s.IsNotFound()) return std::make_shared<const std::vector<std::string>>();
  if (!s.ok()) return FromStatus(s);
  // The store is read on every call; what the memo saves is the decoding, when the bytes match
  // those it holds for the name.
  return memo_.Get(name, value, [&](std::string_view stored) { return DecodeTags(name, stored); });
}

Result<std::string> TagDatabase::SetTags(const std::string& name,
                                         const std::vector<std::string>& tags) {
  if (db_ == nullptr) return Error::New("database is closed");
  std::string value = EncodeTags(tags);
  rocksdb::WriteOptions wo;
  // Synced so that a returned revision refers to a list that survives a crash.
  wo.sync = true;
  rocksdb::Status s = db_->Put(wo, Key(name), value);
  // Forgotten even when the write failed; the next read then decodes whatever the store holds.
  memo_.Forget(name);
  if (!s.ok()) return FromStatus(s);
  return Revision(value);
}

Result<GCOutcome> TagDatabase::CollectValueLog(double discard_ratio) {
  if (db_ == nullptr) return Error::New("database is closed");
  // Blob garbage is only counted by compactions, so compact first.
  if (auto s = db_->Flush(rocksdb::FlushOptions()); !s.ok()) return FromStatus(s);
  rocksdb::CompactRangeOptions account;
  account.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  // This compaction only brings the garbage counts up to date; forcing the bottommost level makes
  // it reach entries already there.
  account.blob_garbage_collection_policy = rocksdb::BlobGarbageCollectionPolicy::kDisable;
  if (auto s = db_->CompactRange(account, nullptr, nullptr); !s.ok()) return FromStatus(s);

  rocksdb::ColumnFamilyMetaData meta;
  db_->GetColumnFamilyMetaData(&meta);
  auto files = meta.blob_files;
  // Lower file numbers are older, and the age cutoff below counts from the oldest file.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.blob_file_number < b.blob_file_number; });
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (f.total_blob_bytes == 0) continue;
    double stale = static_cast<double>(f.garbage_blob_bytes) / f.total_blob_bytes;
    if (stale < discard_ratio) continue;
    rocksdb::CompactRangeOptions rewrite;
    rewrite.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
    rewrite.blob_garbage_collection_policy = rocksdb::BlobGarbageCollectionPolicy::kForce;
    // The cutoff is a share of the files, oldest first: with four files and the second one stale
    // enough, i is 1 and 2/4 = 0.5 covers the two oldest.
    rewrite.blob_garbage_collection_age_cutoff = static_cast<double>(i + 1) / files.size();
    if (auto s = db_->CompactRange(rewrite, nullptr, nullptr); !s.ok()) return FromStatus(s);
    // One rewrite changes the set of blob files, so the pass ends here; a caller repeats it until
    // nothing is left to rewrite.
    return GCOutcome::kRewrote;
  }
  return GCOutcome::kNothingToRewrite;
}

Error TagDatabase::Flush() {
  if (db_ == nullptr) return Error::New("database is closed");
  if (auto s = db_->Flush(rocksdb::FlushOptions()); !s.ok()) return FromStatus(s);
  return {};
}

}  // namespace drisken::database
