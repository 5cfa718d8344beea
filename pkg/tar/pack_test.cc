/*
 * Checks PackDirectory on a small tree in the temp directory: the output doesn't depend on file
 * times, an outside tar program lists the expected entries, and Untar gives the files back. Each
 * test gets a fresh tree from SetUp and packs its src directory through Pack, which joins the
 * sink's chunks into a string. Results are written beside src under base_, so they don't end up in
 * the archive.
 */
#include "pkg/tar/pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/tar/tar.h"
#include "platform/process/process.h"

namespace pkg::tar {
namespace {

namespace fs = std::filesystem;
using platform::core::Error;

class PackTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs from sharing a directory.
    base_ =
        fs::temp_directory_path() / ("pack-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "src/b/c");
    std::ofstream(base_ / "src/z.yaml") << "z";
    std::ofstream(base_ / "src/a.yaml") << "a";
    std::ofstream(base_ / "src/b/c/deep.yaml") << "deep";
    std::ofstream(base_ / "src/run.sh") << "#!/bin/sh\n";
    // Owner-only permissions, to show that the packed mode is normalised to 0755 rather than
    // copied.
    fs::permissions(base_ / "src/run.sh", fs::perms(0700));
    fs::create_directories(base_ / "src/.git");
    std::ofstream(base_ / "src/.git/config") << "x";
    // Must not appear in an archive, whether or not its target exists.
    fs::create_symlink("/etc/passwd", base_ / "src/link");
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string Pack(const PackOptions& o = {}) {
    std::string out;
    Error e = PackDirectory((base_ / "src").string(),
                            [&](std::string_view d) {
                              out.append(d);
                              return Error();
                            },
                            o);
    EXPECT_FALSE(e) << e.text();
    return out;
  }
  fs::path base_;
};

TEST_F(PackTest, SameTreeSameBytes) {
  const std::string first = Pack();
  // Touch the files: new times must not change the archive.
  fs::last_write_time(base_ / "src/a.yaml",
                      fs::file_time_type::clock::now() - std::chrono::hours(5));
  EXPECT_EQ(Pack(), first);
}

TEST_F(PackTest, ListsSortedNormalisedEntries) {
  PackOptions o;
  o.skip = [](const std::string& rel, bool is_dir) { return is_dir && rel == ".git"; };
  std::ofstream(base_ / "out.tgz", std::ios::binary) << Pack(o);
  platform::process::Command tar;
  // Numeric owners and UTC keep the listing independent of the machine's user names and time zone.
  tar.argv = {"tar", "--numeric-owner", "--utc", "-tvzf", (base_ / "out.tgz").string()};
  auto listing = platform::process::Run(platform::core::Context::Background(), tar);
  ASSERT_TRUE(listing.ok()) << listing.error().text();
  ASSERT_TRUE(listing->Succeeded()) << listing->err;
  // There are no lines for b or b/c, since directories get no entries of their own; the link and
  // .git are absent too. The 10 bytes of run.sh are nine characters and the newline.
  EXPECT_EQ(listing->out,
            "-rw-r--r-- 0/0               1 1970-01-01 00:00 a.yaml\n"
            "-rw-r--r-- 0/0               4 1970-01-01 00:00 b/c/deep.yaml\n"
            "-rwxr-xr-x 0/0              10 1970-01-01 00:00 run.sh\n"
            "-rw-r--r-- 0/0               1 1970-01-01 00:00 z.yaml\n");
}

TEST_F(PackTest, RoundTripsThroughUntar) {
  const std::string gz = Pack();
  StringSource src(gz);
  ASSERT_FALSE(Untar(src, (base_ / "out").string()));
  std::ifstream in(base_ / "out/b/c/deep.yaml");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "deep");
  // Packed here, because this test passes no skip function.
  EXPECT_TRUE(fs::exists(base_ / "out/.git/config"));
  // symlink_status looks at the link itself, so even a dangling one would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "out/link")));
}

}  // namespace
}  // namespace pkg::tar
