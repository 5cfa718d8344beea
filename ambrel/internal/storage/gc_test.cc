/*
 * Runs the garbage collection of Storage against real files in a fresh temporary directory, with
 * ages set through modification times. GetGarbageFiles shows what would be chosen and in which
 * order without deleting; GarbageCollect is used where the deletions themselves matter. The
 * fixture creates the directory that its artifact paths resolve to, so files must be added through
 * it before a collection starts. The limits passed directly to GetGarbageFiles repeat the
 * fixture's options: two records and one minute.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ambrel/internal/storage/storage.h"

namespace ambrel::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Dir {
  std::string base;
  std::shared_ptr<Storage> storage;
  std::string dir;

  Dir() {
    std::string t = "/tmp/ambrel-gc-XXXXXX";
    // mkdtemp replaces the X characters inside t, so it needs a writable buffer. The directory
    // must exist before Storage::New, which rejects a missing path.
    base = ::mkdtemp(t.data());
    Options o;
    o.StoragePath = base;
    o.StorageAddress = ":9090";
    o.ArtifactRetentionRecords = 2;
    o.ArtifactRetentionTTL = 1min;
    storage = *Storage::New(&o);
    // Must equal the directory that NewArtifactFor derives: the kind "ExternalArtifact" is
    // lower-cased there.
    dir = base + "/externalartifact/ns/app";
    fs::create_directories(dir);
  }
  // A file whose modification time lies `age` in the past.
  void File(const std::string& name, std::chrono::seconds age) {
    std::ofstream(dir + "/" + name) << name;
    time_t t = ::time(nullptr) - age.count();
    // Whole seconds with zero nanoseconds let files of equal age tie. Should the clock tick
    // between two calls, the file made first is the older one, which gives the same order.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), ts, 0);
  }
  Artifact Current(const std::string& name) {
    return storage->NewArtifactFor("ExternalArtifact", "ns", "app", "", name);
  }
  std::vector<std::string> Paths(std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back(dir + "/" + n);
    return out;
  }
};

TEST(GarbageFiles, SelectionTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> files;  // name, age in seconds
    std::vector<std::string> want;
  } cases[] = {
      {"recent beyond the count", {{"a", 30}, {"b", 20}, {"c", 10}, {"cur", 0}}, {"a", "b"}},
      {"expired first, then the oldest recent",
       {{"old", 600}, {"a", 40}, {"b", 30}, {"c", 20}, {"cur", 0}},
       {"old", "a", "b"}},
      {"all expired go even below the count", {{"x", 600}, {"y", 600}, {"cur", 0}}, {"x", "y"}},
      {"equal times: the earlier in walk order goes", {{"p", 30}, {"q", 30}, {"cur", 0}}, {"p"}},
      {"nothing to do", {{"a", 10}, {"cur", 0}}, {}},
  };
  for (const auto& c : cases) {
    Dir d;
    for (const auto& [n, age] : c.files) d.File(n, std::chrono::seconds(age));
    auto got = d.storage->GetGarbageFiles(d.Current("cur"), 1000, 2, 1min);
    ASSERT_TRUE(got.ok()) << c.name;
    std::vector<std::string> want;
    for (const auto& n : c.want) want.push_back(d.dir + "/" + n);
    // Compares order as well as content: expired files in walk order, then the others from the
    // oldest on.
    EXPECT_EQ(*got, want) << c.name;
  }
}

TEST(GarbageFiles, LinksDirectoriesAndLoneLockFilesStay) {
  Dir d;
  d.File("old", 600s);
  d.File("old.lock", 600s);
  d.File("keep.lock", 600s);
  d.File("cur", 0s);
  fs::create_directories(d.dir + "/sub");
  fs::create_symlink("cur", d.dir + "/link");
  auto deleted =
      d.storage->GarbageCollect(platform::core::Context::Background(), d.Current("cur"), 5min);
  ASSERT_TRUE(deleted.ok()) << deleted.error().text();
  // The lock file is deleted too but not reported; the list names artifact files alone.
  EXPECT_EQ(*deleted, d.Paths({"old"}));
  EXPECT_FALSE(fs::exists(d.dir + "/old.lock"));
  for (const char* keep : {"keep.lock", "cur", "sub", "link"}) {
    // symlink_status looks at the link itself, so the check doesn't depend on its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(d.dir + "/" + keep))) << keep;
  }
}

// The 900 old files and the current one stay below the collector's limit of 1000, so one pass
// covers them. They are deleted in name order, which makes old0899 the last to go and its absence
// the sign of completion.
TEST(GarbageCollect, OutlastingItsLimitStillFinishesTheDeletions) {
  Dir d;
  for (int i = 0; i < 900; ++i) d.File(fmt::format("old{:04}", i), 600s);
  d.File("cur", 0s);
  auto got = d.storage->GarbageCollect(platform::core::Context::Background(), d.Current("cur"),
                                       std::chrono::nanoseconds(0));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(platform::core::ErrorKind::kDeadlineExceeded)) << got.error().text();
  // The task goes on without a waiter and removes every expired file.
  for (int i = 0; i < 500 && fs::exists(d.dir + "/old0899"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(d.dir + "/old0000"));
  EXPECT_FALSE(fs::exists(d.dir + "/old0899"));
  EXPECT_TRUE(fs::exists(d.dir + "/cur"));
}

TEST(GarbageFiles, WalkLimitAndMissingDirectory) {
  Dir d;
  for (int i = 0; i < 1500; ++i) d.File(fmt::format("f{:04}", i), 10s);
  auto got = d.storage->GetGarbageFiles(d.Current("cur"), 1000, 2, 1min);
  ASSERT_TRUE(got.ok());
  // The walk counts f0000 to f0999 and stops. None has expired, so the count rule picks 1000 - 2 =
  // 998 of them, ending at f0997; "cur" was not created and takes no place.
  EXPECT_EQ(got->size(), 998u);
  EXPECT_EQ(got->back(), d.dir + "/f0997");

  Artifact gone = d.storage->NewArtifactFor("ExternalArtifact", "ns", "missing", "", "x");
  auto err = d.storage->GetGarbageFiles(gone, 1000, 2, 1min);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text().rfind("can't walk over file: ", 0), 0u);
}

}  // namespace
}  // namespace ambrel::storage
