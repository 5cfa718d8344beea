/*
 * Checks on the real file system that a temporary directory is private and disappears with its
 * guard, and that SecureJoin resolves dots and links without leaving the root. Both tests make
 * their directories through MkdirTempAbs.
 */
#include "pkg/workdir/workdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace pkg::workdir {
namespace {

namespace fs = std::filesystem;

TEST(WorkDirTest, PrivateDirectoryRemovedOnScopeExit) {
  auto dir = MkdirTempAbs("", "kustomization-");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  // A result of 0 from rfind with position 0 means the name starts with the prefix.
  EXPECT_EQ(fs::path(*dir).filename().string().rfind("kustomization-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    TempDir guard(*dir, nullptr);
    fs::create_directories(*dir + "/a/b");
  }
  EXPECT_FALSE(fs::exists(*dir));
  EXPECT_FALSE(MkdirTempAbs("/nonexistent-parent", "kustomization-").ok());
}

TEST(WorkDirTest, SecureJoinStaysInsideTheRoot) {
  auto root = MkdirTempAbs("", "securejoin-");
  ASSERT_TRUE(root.ok());
  TempDir guard(*root, nullptr);
  fs::create_directories(*root + "/apps/base");
  fs::create_symlink("/etc", *root + "/apps/escape");
  // Climbs further than the depth of "apps", so the surplus ".." must be ignored and "apps/up/etc"
  // ends at root/etc.
  fs::create_symlink("../../..", *root + "/apps/up");
  fs::create_symlink("base", *root + "/apps/current");
  struct Case {
    const char* path;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"", *root},
           {"./apps/base", *root + "/apps/base"},
           {"../../etc", *root + "/etc"},
           {"apps/escape/passwd", *root + "/etc/passwd"},
           {"apps/up/etc", *root + "/etc"},
           {"apps/current/x", *root + "/apps/base/x"},
       }) {
    auto got = SecureJoin(*root, c.path);
    ASSERT_TRUE(got.ok()) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
  }
  // The link names itself, so expansion runs until the limit on links returns an error.
  fs::create_symlink("loop", *root + "/loop");
  EXPECT_FALSE(SecureJoin(*root, "loop").ok());
}

}  // namespace
}  // namespace pkg::workdir
