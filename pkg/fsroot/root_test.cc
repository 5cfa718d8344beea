/*
 * Checks the lexical path helpers against a table, then the confinement of Root against a real
 * directory tree. The tree holds links that stay inside and links that leave, and the same paths
 * go through both Stat and OpenFile. Operations on the link itself and on the directory listing
 * must still work where following the link fails.
 */
#include "pkg/fsroot/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pkg::fsroot {
namespace {

namespace fs = std::filesystem;

TEST(CleanPath, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "."},       {"a/./b/", "a/b"}, {"a/../..", ".."},
               {"/../a", "/a"}, {"a//b", "a/b"},   {"./", "."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinClean("dest", "."), "dest");
  EXPECT_EQ(JoinClean("", "x/y"), "x/y");
}

TEST(Root, EscapesFailInsteadOfBeingClamped) {
  std::string base = "/tmp/fsroot-XXXXXX";
  base = ::mkdtemp(base.data());
  fs::create_directories(base + "/root/sub");
  // This file exists just outside the root, so an escape to it would succeed if it were followed;
  // the failures below cannot come from a missing file.
  std::ofstream(base + "/secret") << "s";
  std::ofstream(base + "/root/sub/f") << "f";
  // Seen from root/sub, two steps up is the directory above the root.
  fs::create_symlink("../../secret", base + "/root/sub/up");
  fs::create_symlink("/etc/passwd", base + "/root/abs");
  fs::create_symlink("f", base + "/root/sub/inside");
  auto root = Root::Open(base + "/root");
  ASSERT_TRUE(root.ok());

  struct Case {
    std::string rel;
    bool ok;
  } cases[] = {{"sub/f", true},      {"sub/inside", true}, {"sub/../sub/f", true},
               {"../secret", false}, {"sub/up", false},    {"abs", false}};
  for (const auto& c : cases) {
    auto st = root->Stat(c.rel);
    EXPECT_EQ(st.ok(), c.ok) << c.rel << ": " << st.error().text();
    auto fd = root->OpenFile(c.rel, O_RDONLY);
    EXPECT_EQ(fd.ok(), c.ok) << c.rel;
    if (fd.ok()) ::close(*fd);
  }
  // Lstat succeeds where Stat failed, because only the parent "sub" is resolved.
  auto lst = root->Lstat("sub/up");
  ASSERT_TRUE(lst.ok());
  EXPECT_TRUE(S_ISLNK(lst->st_mode));
  // Mkdir returns an Error, which is true when the call failed.
  EXPECT_TRUE(root->Mkdir("sub/up/x", 0755)) << "mkdir through a link that leaves the root";
  EXPECT_FALSE(fs::exists(base + "/x"));
  auto names = root->ReadDir("sub");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"f", "inside", "up"}));
}

}  // namespace
}  // namespace pkg::fsroot
