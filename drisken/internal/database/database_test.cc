/*
 * Exercises the tag database against real RocksDB stores in temporary directories, and its memo
 * without a store. The database tests write lists, reopen the store to prove they are on disk, and
 * check revisions and the sharing of decoded lists. The collector tests build up stale blob data,
 * then measure file sizes before and after collection. A store must be released before the same
 * directory is opened again, which is why the restart tests reset the handle first.
 */
#include "drisken/internal/database/database.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "drisken/internal/database/gc.h"

namespace drisken::database {
namespace {

// Gives each test its own directory, named from the process id and the test name so that parallel
// runs do not meet. It is removed before the test as well, in case an earlier process with the
// same id left one behind. Databases are locals of the test bodies, so they are closed before
// TearDown deletes the files.
class TagDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("drisken-db-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns null when opening fails: a fatal assertion cannot be used in a function that returns a
  // value, so each caller asserts the pointer itself.
  std::unique_ptr<TagDatabase> OpenDB(int64_t blob_file_size = 1 << 20) {
    auto db = TagDatabase::Open(dir_.string(), blob_file_size);
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text());
    return db.ok() ? std::move(*db) : nullptr;
  }
  // Bytes of the store's table and blob files.
  uint64_t DiskBytes() const {
    uint64_t sum = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      auto ext = e.path().extension();
      // The write-ahead log and the store's other files are left out, as collection is judged by
      // tables and blobs.
      if (ext == ".sst" || ext == ".blob") sum += e.file_size();
    }
    return sum;
  }
  std::filesystem::path dir_;
};

TEST_F(TagDatabaseTest, StoresListsInOrderAndSurvivesRestart) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  auto none = db->Tags("reg/none");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // The quote is stored with an escape, which sends this list through the JSON parser. The invalid
  // byte comes back as a replacement character, so the list is checked by size and single
  // elements, not as a whole.
  const std::vector<std::string> tags = {"v2", "v10", "a\"quote", "\xff"};
  auto rev = db->SetTags("reg/app", tags);
  ASSERT_TRUE(rev.ok());
  // No escapes here, so this list takes the quick split, with a comma, brackets and an empty tag
  // that it must keep intact.
  const std::vector<std::string> plain = {"a,b", "[x]", "", "v1"};
  ASSERT_TRUE(db->SetTags("reg/plain", plain).ok());
  auto empty_rev = db->SetTags("reg/empty", {});
  ASSERT_TRUE(empty_rev.ok());
  EXPECT_EQ(*empty_rev, "18153657");  // Adler-32 of "[]"
  db.reset();

  db = OpenDB();
  ASSERT_TRUE(db);
  auto got = db->Tags("reg/app");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0], "v2");
  EXPECT_EQ((*got)[2], "a\"quote");
  auto plain_got = db->Tags("reg/plain");
  ASSERT_TRUE(plain_got.ok());
  EXPECT_EQ(*plain_got, plain);
  auto empty = db->Tags("reg/empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Writing the same list twice must give the same revision, as the revision depends on the encoded
// bytes alone.
TEST_F(TagDatabaseTest, RevisionIsAdlerOfCompactJson) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  const std::string json = "[\"abc\"]";
  ASSERT_EQ(EncodeTags({"abc"}), json);
  uLong want = adler32(1L, reinterpret_cast<const Bytef*>(json.data()), json.size());
  auto first = db->SetTags("n", {"abc"});
  auto second = db->SetTags("n", {"abc"});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, std::to_string(want));
  EXPECT_EQ(*first, *second);
}

TEST_F(TagDatabaseTest, SharedListFollowsTheStoredRevision) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  const std::vector<std::string> first = {"1.0.2", "1.0.10", "a\"quote"};
  const std::vector<std::string> second = {"1.0.11", "1.0.2"};
  ASSERT_TRUE(db->SetTags("reg/app", first).ok());
  auto a = db->SharedTags("reg/app");
  auto b = db->SharedTags("reg/app");
  auto copy = db->Tags("reg/app");
  ASSERT_TRUE(a.ok() && b.ok() && copy.ok());
  EXPECT_EQ(**a, first);
  EXPECT_EQ(*copy, first);
  // Compares addresses, not contents: equal lists decoded twice would fail here.
  EXPECT_EQ(a->get(), b->get()) << "readers of one revision share one decoded list";

  ASSERT_TRUE(db->SetTags("reg/app", second).ok());
  auto c = db->SharedTags("reg/app");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(**c, second);
  EXPECT_EQ(**a, first) << "a list handed out before stays as it was";

  // Stored again after a restart: the new process decodes what is on disk.
  db.reset();
  db = OpenDB();
  ASSERT_TRUE(db);
  auto d = db->SharedTags("reg/app");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(**d, second);
}

TEST(TagListMemo, DecodesOncePerStoredValue) {
  // Room for two names, so the third one in the steps forces one out.
  TagListMemo memo(2);
  int decodes = 0;
  auto decode = [&](std::string_view stored) -> Result<std::vector<std::string>> {
    ++decodes;
    if (stored == "bad") return Error::New("bad value");
    return std::vector<std::string>{std::string(stored)};
  };
  struct Step {
    const char* name;
    const char* stored;
    const char* want;  // nullptr: an error
    int decodes;       // total after the step
  };
  // The steps build on each other and cannot be reordered. When z arrives, x has been read after
  // y, so y is dropped: x then stays at 5 decodes while y needs a sixth.
  const Step steps[] = {
      {"x", "v1", "v1", 1},     {"x", "v1", "v1", 1},  // same bytes: shared
      {"x", "v2", "v2", 2},  // new bytes under the same name: decoded anew
      {"x", "v1", "v1", 3},  // never the list of other bytes
      {"y", "w1", "w1", 4},     {"x", "v1", "v1", 4},  // x used last, so y is the oldest
      {"z", "u1", "u1", 5},                            // a third name drops y
      {"x", "v1", "v1", 5},     {"y", "w1", "w1", 6},
      {"x", "bad", nullptr, 7}, {"x", "bad", nullptr, 8},  // errors are not kept
  };
  for (const Step& s : steps) {
    auto got = memo.Get(s.name, s.stored, decode);
    if (s.want == nullptr) {
      EXPECT_FALSE(got.ok()) << s.name << " " << s.stored;
    } else {
      ASSERT_TRUE(got.ok()) << s.name << " " << s.stored;
      EXPECT_EQ(**got, std::vector<std::string>{s.want});
    }
    EXPECT_EQ(decodes, s.decodes) << s.name << " " << s.stored;
  }
  // Forgetting x makes its next read decode again, taking the total from 8 to 9.
  memo.Forget("x");
  ASSERT_TRUE(memo.Get("x", "v1", decode).ok());
  EXPECT_EQ(decodes, 9);
}

// RocksDB locks the directory while it is open, even against a second opener in the same process,
// and its error text mentions the lock.
TEST_F(TagDatabaseTest, SecondOpenerIsRefused) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  auto again = TagDatabase::Open(dir_.string(), 1 << 20);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().text().find("lock"), std::string::npos) << again.error().text();
}

// A regular file stands where the directory should be, so Open must return an error instead of a
// database.
TEST_F(TagDatabaseTest, OpenFailsOnRegularFile) {
  std::filesystem::create_directories(dir_.parent_path());
  { std::ofstream(dir_.string()) << "x"; }
  auto db = TagDatabase::Open(dir_.string(), 1 << 20);
  EXPECT_FALSE(db.ok());
  std::filesystem::remove(dir_);
}

TEST_F(TagDatabaseTest, CollectorBoundsDiskUnderChurn) {
  auto db = OpenDB(1 << 20);
  ASSERT_TRUE(db);
  std::vector<std::string> tags;
  for (int i = 0; i < 200; ++i) tags.push_back("tag-" + std::to_string(i));
  // Each round scans nine busy repositories again and one new one that is
  // never scanned again, so every blob file keeps one live list among
  // stale ones and no compaction alone can drop it.
  std::map<std::string, std::vector<std::string>> want;
  // Each round writes ten lists and flushes them into a blob file. Later rounds replace the nine
  // busy ones, leaving about 90% of an older file stale, well over the 0.7 ratio used below.
  for (int round = 0; round < 30; ++round) {
    tags[0] = "round-" + std::to_string(round);
    for (int repo = 0; repo < 9; ++repo) want["busy/" + std::to_string(repo)] = tags;
    want["quiet/" + std::to_string(round)] = tags;
    for (int repo = 0; repo < 9; ++repo)
      ASSERT_TRUE(db->SetTags("busy/" + std::to_string(repo), tags).ok());
    ASSERT_TRUE(db->SetTags("quiet/" + std::to_string(round), tags).ok());
    ASSERT_FALSE(db->Flush());
  }
  // At the end 39 lists are live, 9 busy and 30 quiet, of 1894 bytes each: 73866 bytes. The bound
  // is twice that plus 65536, or 213268, while the 300 lists written come to about 568000.
  const uint64_t live = want.size() * EncodeTags(tags).size();
  const uint64_t bound = 2 * live + (64 << 10);
  // Shows that there is garbage to collect; otherwise the check after collection would prove
  // nothing.
  ASSERT_GT(DiskBytes(), bound);
  DatabaseGarbageCollector gc(0.7, std::chrono::hours(1), platform::log::Logger(), *db);
  // Called directly, so the one-hour interval plays no part in this test.
  int rewrote = gc.DiscardValueLogFiles();
  EXPECT_LT(DiskBytes(), bound) << "rewrote " << rewrote;
  // A second run finds no file at the ratio any more, so collection settles instead of rewriting
  // the same data again.
  EXPECT_EQ(gc.DiscardValueLogFiles(), 0);
  // Live lists must come through the rewriting unchanged, the quiet ones from the oldest files
  // included.
  for (const auto& [name, list] : want) {
    auto got = db->Tags(name);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, list) << name;
  }
}

TEST_F(TagDatabaseTest, CollectorStopsWithItsContext) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  DatabaseGarbageCollector gc(0.7, std::chrono::milliseconds(5), platform::log::Logger(), *db);
  auto [ctx, cancel] = platform::core::Context::WithTimeout(platform::core::Context::Background(),
                                                            std::chrono::milliseconds(50));
  // Start runs on the test's own thread and has to return without an error once the context ends.
  // The 5 ms interval leaves time for several passes within the 50 ms.
  EXPECT_FALSE(gc.Start(ctx));
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace drisken::database
