/*
 * Runs the copy operations, the staging hash and the temporary directory helper against real
 * files. CopyTest makes a small source tree for each test, and Run applies a list of operations to
 * a new staging directory and returns the files found there. The two tables check resulting paths
 * and error texts, while separate tests cover links, YAML merging and fixed hash values. The last
 * test changes TMPDIR for the whole process while it runs.
 */
#include "ambrel/internal/builder/builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ambrel::builder {
namespace {

namespace fs = std::filesystem;
using api::v1beta1::CopyOperation;
using platform::core::Context;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

// The relative paths of the files below dir.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    // Directories are left out, so an empty one staged by a copy does not show in the result.
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sources lie in ws_/sources/git under the alias "git"; outside/secret is beyond that root, as the
// target for paths and links that try to leave it.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = MkdirTempAbs("", "ag-test-");
    ASSERT_TRUE(ws.ok());
    ws_ = *ws;
    src_ = ws_ + "/sources/git";
    Write(src_ + "/README.md", "readme");
    Write(src_ + "/deploy/app.yaml", "a: 1\n");
    Write(src_ + "/deploy/svc.yaml", "s: 1\n");
    Write(src_ + "/deploy/notes.txt", "n");
    Write(src_ + "/deploy/sub/x.yaml", "x: 1\n");
    Write(src_ + "/config/values.yaml", "image:\n  tag: v1\n  repo: r\nlist: [1, 2]\n");
    Write(ws_ + "/outside/secret", "s");
  }
  Result<std::vector<std::string>> Run(std::vector<CopyOperation> ops) {
    // A new number for each call keeps files of one run out of the next, which the tables rely on.
    const std::string staging = ws_ + "/stage" + std::to_string(++n_);
    fs::create_directories(staging);
    if (Error e = ApplyCopyOperations(Context::Background(), ops, {{"git", src_}}, staging))
      return e;
    last_ = staging;
    return Files(staging);
  }
  std::string ws_, src_, last_;
  int n_ = 0;
};

TEST_F(CopyTest, OperationsTable) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::vector<CopyOperation> ops;
    V want;
  } cases[] = {
      {"whole source",
       {{"@git/", "@artifact/", {}, ""}},
       V{"README.md", "config/values.yaml", "deploy/app.yaml", "deploy/notes.txt",
         "deploy/sub/x.yaml", "deploy/svc.yaml"}},
      {"directory under its own name",
       {{"@git/config", "@artifact/", {}, ""}},
       V{"config/values.yaml"}},
      {"directory into a path",
       {{"@git/config", "@artifact/etc/", {}, ""}},
       V{"etc/config/values.yaml"}},
      {"dir/** lands entries directly",
       {{"@git/deploy/**", "@artifact/out/", {}, ""}},
       V{"out/app.yaml", "out/notes.txt", "out/sub/x.yaml", "out/svc.yaml"}},
      {"file glob keeps its directory",
       {{"@git/deploy/*.yaml", "@artifact/out/", {}, ""}},
       V{"out/deploy/app.yaml", "out/deploy/svc.yaml"}},
      {"double star is one element", {{"@git/**/x.yaml", "@artifact/", {}, ""}}, V{}},
      {"single file renamed", {{"@git/README.md", "@artifact/doc.md", {}, ""}}, V{"doc.md"}},
      {"single file into a directory",
       {{"@git/README.md", "@artifact/docs/", {}, ""}},
       V{"docs/README.md"}},
      {"single file into a staged directory",
       {{"@git/config", "@artifact/", {}, ""}, {"@git/README.md", "@artifact/config", {}, ""}},
       V{"config/README.md", "config/values.yaml"}},
      {"excludes in a directory copy are relative to it",
       {{"@git/deploy", "@artifact/", {"*.txt", "sub"}, ""}},
       V{"deploy/app.yaml", "deploy/svc.yaml"}},
      {"excluded single file is skipped", {{"@git/README.md", "@artifact/", {"*.md"}, ""}}, V{}},
  };
  for (auto& c : cases) {
    auto got = Run(c.ops);
    // x.yaml lies in deploy/sub, two levels down, and "**" stands for one path element here, so
    // the pattern finds nothing. An empty match is an error, which is why this case leaves the
    // common check.
    if (c.name == "double star is one element") {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().text().find("no files match pattern '**/x.yaml' in source 'git'"),
                std::string::npos)
          << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The cases follow the checks through ApplyOne. With the exclude "[" the missing source x is not
// reported, because patterns are checked before the path is looked up in the source.
TEST_F(CopyTest, ErrorsTable) {
  struct Case {
    CopyOperation op;
    std::string want;
  } cases[] = {
      {{"git/x", "@artifact/", {}, ""},
       "failed to apply copy operation from 'git/x' to '@artifact/': invalid copy source 'git/x': "
       "source must start with '@'"},
      {{"@git", "@artifact/", {}, ""}, "source format must be '@alias/pattern'"},
      {{"@git/x", "@artifact", {}, ""},
       "invalid copy destination '@artifact': destination must start with '@artifact/'"},
      {{"@other/x", "@artifact/", {}, ""}, "source alias 'other' not found"},
      {{"@git/x", "@artifact/", {"["}, ""}, "invalid exclude pattern '['"},
      {{"@git/missing", "@artifact/", {}, ""}, "source 'missing' does not exist"},
      {{"@git/deploy/*.yaml", "@artifact/", {"**/*.yaml"}, ""},
       "all files matching pattern 'deploy/*.yaml' in source 'git' were excluded"},
      {{"@git/../outside/secret", "@artifact/", {}, ""},
       "failed to stat source '../outside/secret': stat ../outside/secret: invalid cross-device "
       "link"},
      {{"@git/README.md", "@artifact/../escaped", {}, ""}, "invalid cross-device link"},
  };
  for (const auto& c : cases) {
    auto got = Run({c.op});
    ASSERT_FALSE(got.ok()) << c.op.from;
    EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
  }
  // The refused destination must not have left a file next to the staging directory.
  EXPECT_FALSE(fs::exists(ws_ + "/escaped"));
}

TEST_F(CopyTest, SymbolicLinkOutOfTheSourceFails) {
  // The link itself lies in the source; its target does not, so the first Stat fails and nothing
  // is copied.
  fs::create_symlink(ws_ + "/outside/secret", src_ + "/link");
  auto got = Run({{"@git/link", "@artifact/", {}, ""}});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("failed to stat source 'link'"), std::string::npos)
      << got.error().text();
}

TEST_F(CopyTest, MergeStrategy) {
  // Two documents: they are folded into one overlay, so extra arrives beside image and list.
  Write(src_ + "/overlay/values.yaml", "image:\n  tag: v2\nlist: [3]\n---\nextra: true\n");
  // The first operation copies plainly despite Merge, since values.yaml is not staged yet; the
  // second merges into it.
  auto got = Run({{"@git/config/values.yaml", "@artifact/values.yaml", {}, "Merge"},
                  {"@git/overlay/values.yaml", "@artifact/values.yaml", {}, "Merge"}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  // image merges key by key, so repo stays and tag becomes v2; list is no map, so [3] replaces [1,
  // 2].
  EXPECT_EQ(Read(last_ + "/values.yaml"),
            "extra: true\nimage:\n  repo: r\n  tag: v2\nlist:\n- 3\n");
  Write(src_ + "/list.yaml", "- a\n");
  // The empty strategy stages the base; the overlay's top level is a list, which LoadYAML refuses.
  auto bad = Run({{"@git/config/values.yaml", "@artifact/v.yaml", {}, ""},
                  {"@git/list.yaml", "@artifact/v.yaml", {}, "Merge"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("failed to merged YAML: cannot unmarshal YAML document: "),
            std::string::npos)
      << bad.error().text();
}

TEST(DirHash, KnownVectors) {
  auto ws = MkdirTempAbs("", "ag-hash-");
  ASSERT_TRUE(ws.ok());
  Write(*ws + "/x.txt", "abc");
  Write(*ws + "/a/b", "abc");
  Write(*ws + "/a-c", "abc");
  auto open = [&](const std::string& name) -> Result<int> {
    // Drops the output name up to the first slash: "app/a/b" opens a/b below the workspace.
    return ::open((*ws + "/" + name.substr(name.find('/') + 1)).c_str(), O_RDONLY);
  };
  EXPECT_EQ(*DirHash({"app/x.txt"}, open), "817759573");
  // Same file as above under another prefix: the name is hashed along with the content.
  EXPECT_EQ(*DirHash({"b/x.txt"}, open), "619316342");
  // Byte order puts "a-c" before "a/b" (the other order gives 2460092544).
  EXPECT_EQ(*DirHash({"app/a/b", "app/a-c"}, open), "2458978432");
  EXPECT_EQ(*DirHash({}, open), "1");
  EXPECT_EQ(DirHash({"app/new\nline"}, open).error().text(),
            "filenames with newlines are not supported");
}

}  // namespace
}  // namespace ambrel::builder

namespace ambrel::builder {
namespace {

TEST(MkdirTempAbs, SystemTemporaryDirectoryIsTMPDIRElseTmp) {
  auto parent = MkdirTempAbs("/tmp", "tmpdir-parent-");
  ASSERT_TRUE(parent.ok());
  ::setenv("TMPDIR", parent->c_str(), 1);
  auto in_tmpdir = MkdirTempAbs("", "ag-");
  ASSERT_TRUE(in_tmpdir.ok());
  EXPECT_EQ(in_tmpdir->rfind(*parent + "/ag-", 0), 0u) << *in_tmpdir;
  ::unsetenv("TMPDIR");
  auto in_tmp = MkdirTempAbs("", "ag-");
  ASSERT_TRUE(in_tmp.ok());
  // The result has its links resolved, so /tmp has to be resolved too where it is itself a link.
  EXPECT_EQ(in_tmp->rfind(std::filesystem::canonical("/tmp").string() + "/ag-", 0), 0u);
  std::filesystem::remove_all(*parent);
  std::filesystem::remove_all(*in_tmp);
}

}  // namespace
}  // namespace ambrel::builder
