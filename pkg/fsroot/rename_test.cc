/*
 * Exercises the move between /tmp and /dev/shm, where the copy path runs, and the early failure
 * for a missing source. The success case checks content placement, mode and link text at the
 * target and the absence of the source. The refusal case checks that the source survives and that
 * the error text carries each wrapping layer in order.
 */
#include "pkg/fsroot/rename.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pkg::fsroot {
namespace {

namespace fs = std::filesystem;
using platform::core::Error;

std::string MakeTemp(const std::string& parent) {
  // mkdtemp replaces the X's inside this string and creates the directory, so the returned path
  // already exists.
  std::string t = parent + "/rename-XXXXXX";
  return ::mkdtemp(t.data());
}

// /tmp and /dev/shm are different file systems, so rename(2) between them
// fails with EXDEV and the copy takes over.
TEST(RenameWithFallback, MovesATreeAcrossFileSystems) {
  // The moved tree is a child of the temporary directory, and its target name is still free, as
  // CopyDir requires.
  const std::string src = MakeTemp("/tmp") + "/tree";
  const std::string dst_parent = MakeTemp("/dev/shm");
  fs::create_directories(src + "/d");
  std::ofstream(src + "/d/run.sh") << "#!/bin/sh\n";
  ::chmod((src + "/d/run.sh").c_str(), 0751);
  fs::create_symlink("d/run.sh", src + "/link");
  ASSERT_TRUE(RenameWithFallback(src, dst_parent + "/tree").ok());
  EXPECT_FALSE(fs::exists(src));
  struct stat st;
  ASSERT_EQ(::stat((dst_parent + "/tree/d/run.sh").c_str(), &st), 0);
  // A created file starts from 0666 without execute bits, so 0751 can only come from the later
  // chmod.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(fs::read_symlink(dst_parent + "/tree/link"), "d/run.sh");
  fs::remove_all(dst_parent);
}

TEST(RenameWithFallback, RefusesAnExistingTargetDirectoryAcrossFileSystems) {
  const std::string src = MakeTemp("/tmp");
  // mkdtemp has already created dst, which is what makes CopyDir refuse it.
  const std::string dst = MakeTemp("/dev/shm");
  std::ofstream(src + "/f") << "x";
  Error e = RenameWithFallback(src, dst);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("rename fallback failed: cannot rename " + src + " to " + dst +
                          ": copying directory failed: destination already exists"),
            std::string::npos)
      << e.text();
  EXPECT_TRUE(fs::exists(src + "/f")) << "the source stays when the copy fails";
  fs::remove_all(dst);
}

TEST(RenameWithFallback, MissingSource) {
  Error e = RenameWithFallback("/tmp/does-not-exist-xyz", "/tmp/y");
  ASSERT_TRUE(e);
  // rfind with position 0 matches only at the start, so this is a prefix check that leaves the
  // system's wording open.
  EXPECT_EQ(e.text().rfind("cannot stat /tmp/does-not-exist-xyz: ", 0), 0u) << e.text();
}

}  // namespace
}  // namespace pkg::fsroot
