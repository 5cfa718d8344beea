/*
 * Runs whole-file reads and temporary directories against the real file system, checking contents,
 * error text and kind, permission bits and removal. Both tests make their own TempDir first and
 * build their paths beneath it, so cleanup follows from scope. The second also changes TMPDIR for
 * the whole process for a moment, so it must not share the process with threads reading the
 * environment.
 */
#include "platform/core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/core/os_error.h"

namespace platform::core {
namespace {

namespace fs = std::filesystem;

TEST(FilesTest, ReadFileReadsWholeFilesAndNamesFailures) {
  auto dir = TempDir::Create("", "files-test-");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  std::string big(300 * 1024, '\0');
  // Multiplying by 7 walks through all 256 byte values before repeating, so the data includes NUL,
  // newline and bytes above 0x7F.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(dir->path() + "/big", std::ios::binary) << big;
  auto read = ReadFile(dir->path() + "/big");
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, big);

  // Files that report no size are read to their end.
  auto cmdline = ReadFile("/proc/self/cmdline");
  ASSERT_TRUE(cmdline.ok());
  EXPECT_NE(cmdline->find("platform_core_test"), std::string::npos);

  auto missing = ReadFile(dir->path() + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir->path() + "/missing: no such file or directory");
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);

  // A directory can be opened read-only; it is the read that fails, hence the "read" prefix.
  auto directory = ReadFile(dir->path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text(), "read " + dir->path() + ": is a directory");
}

TEST(FilesTest, TempDirIsPrivateUnderTmpdirAndRemovedWithItsOwner) {
  auto root = TempDir::Create("", "files-root-");
  ASSERT_TRUE(root.ok());
  std::string inner_path;
  {
    auto inner = TempDir::Create(root->path(), "inner-");
    ASSERT_TRUE(inner.ok());
    inner_path = inner->path();
    EXPECT_EQ(fs::path(inner_path).parent_path(), fs::path(root->path()));
    EXPECT_EQ(fs::path(inner_path).filename().string().rfind("inner-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(inner_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nested contents make the removal recursive.
    fs::create_directories(inner_path + "/a/b");
    std::ofstream(inner_path + "/a/b/f") << "x";
    // Moving hands over the removal: the moved-from object removes nothing.
    TempDir moved = std::move(*inner);
    EXPECT_TRUE(inner->path().empty());
    EXPECT_TRUE(fs::exists(inner_path + "/a/b/f"));
  }
  EXPECT_FALSE(fs::exists(inner_path));

  auto bad = MakeTempDir(root->path() + "/no-such-parent", "x-");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "mkdir " + root->path() + "/no-such-parent/x-XXXXXX: no such file or directory");

  // An empty parent means $TMPDIR.
  const char* saved = std::getenv("TMPDIR");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", root->path().c_str(), 1);
  auto under_tmpdir = TempDir::Create("", "t-");
  // Restored before the next assertion, since a failing ASSERT leaves the test at once.
  if (saved)
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(under_tmpdir.ok());
  EXPECT_EQ(fs::path(under_tmpdir->path()).parent_path(), fs::path(root->path()));
}

}  // namespace
}  // namespace platform::core
