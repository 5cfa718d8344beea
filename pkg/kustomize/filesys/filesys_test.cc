/*
 * Exercises the confined file system against a real directory tree, where plain prefix comparison,
 * ".." and symbolic links could each give a wrong answer. The fixture builds a root named "work"
 * next to directories outside it, and its tests call through one FileSystem confined to that root.
 * Expected refusals are compared by error text or by the ConstraintError they carry, and creating
 * calls are also checked by looking at the disk. The tests without the fixture make their own file
 * system to cover the root "/", the order of errors in CleanedAbs and the clone prefix taken from
 * TMPDIR.
 */
#include "pkg/kustomize/filesys/filesys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pkg::kustomize::filesys {
namespace {

namespace fs = std::filesystem;

class SecureFsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The base is canonical because refusal texts are compared with paths built from it, and a
    // linked temporary directory would make resolved and written paths differ. The process id and
    // test name keep concurrent runs apart.
    base_ = fs::canonical(fs::temp_directory_path()) /
            ("fssecure-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "work/sub");
    // "workshop" begins with the text "work", so a check that ignored the path boundary after the
    // root would let it through.
    fs::create_directories(base_ / "workshop");
    fs::create_directories(base_ / "kustomize-abc");
    std::ofstream(base_ / "work/a.yaml") << "a";
    std::ofstream(base_ / "work/sub/b.yaml") << "b";
    std::ofstream(base_ / "workshop/file") << "w";
    std::ofstream(base_ / "kustomize-abc/file") << "k";
    // Both links lie inside the root, and only their targets differ: one leads out, the other
    // stays in.
    fs::create_symlink(base_ / "workshop/file", base_ / "work/out-link");
    fs::create_symlink(base_ / "work/a.yaml", base_ / "work/in-link");
    // The allowed prefix is plain text, not a directory: nothing named "kustomize-" exists, yet
    // "kustomize-abc/file" begins with it and is allowed.
    auto s = MakeFsOnDiskSecure((base_ / "work").string(), {(base_ / "kustomize-").string()});
    ASSERT_TRUE(s.ok()) << s.error().text();
    fs_ = std::move(*s);
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string P(const std::string& rel) { return (base_ / rel).string(); }
  fs::path base_;
  std::unique_ptr<FileSystem> fs_;
};

struct ReadCase {
  std::string name;
  std::string path;  // relative to base
  bool allowed;
};

class SecureReadTest : public SecureFsTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(SecureReadTest, ReadFile) {
  const auto& c = GetParam();
  auto r = fs_->ReadFile(P(c.path));
  if (c.allowed) {
    EXPECT_TRUE(r.ok()) << r.error().text();
    return;
  }
  ASSERT_FALSE(r.ok());
  // The text quotes the path as the caller gave it. The "climbing" case keeps its "..", and
  // "out-link" appears under its own name instead of its target's.
  EXPECT_EQ(r.error().text(), "fs-security-constraint read " + P(c.path) + ": path '" + P(c.path) +
                                  "' is not in or below '" + P("work") + "'");
  ASSERT_NE(r.error().Find<ConstraintError>(), nullptr);
  EXPECT_EQ(r.error().Find<ConstraintError>()->op, "read");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecureReadTest,
    testing::Values(ReadCase{"inside", "work/a.yaml", true},
                    ReadCase{"below", "work/sub/b.yaml", true},
                    ReadCase{"sibling_with_common_prefix", "workshop/file", false},
                    ReadCase{"climbing", "work/../workshop/file", false},
                    ReadCase{"allowed_prefix_without_boundary", "kustomize-abc/file", true},
                    ReadCase{"link_out", "work/out-link", false},
                    ReadCase{"link_in", "work/in-link", true}),
    [](const testing::TestParamInfo<ReadCase>& i) { return i.param.name; });

TEST_F(SecureFsTest, ExistsAndIsDirAnswerFalseOutside) {
  EXPECT_TRUE(fs_->Exists(P("work/a.yaml")));
  // The file was made by SetUp, so false here comes from the confinement and not from absence.
  EXPECT_FALSE(fs_->Exists(P("workshop/file")));
  EXPECT_TRUE(fs_->IsDir(P("work/sub")));
  EXPECT_FALSE(fs_->IsDir(P("workshop")));
}

TEST_F(SecureFsTest, GlobDropsMatchesOutside) {
  // The pattern matches entries of both "work" and "workshop". The slash added to the expected
  // prefix keeps "workshop/file" from passing as a match inside, and the check for a non-empty
  // result keeps the loop from passing without testing anything.
  auto g = fs_->Glob(P("work*/*"));
  ASSERT_TRUE(g.ok());
  for (const auto& m : *g) EXPECT_EQ(m.rfind(P("work") + "/", 0), 0u) << m;
  EXPECT_FALSE(g->empty());
}

TEST_F(SecureFsTest, WalkChecksEveryPath) {
  std::vector<std::string> seen;
  // Returning the error it was handed makes the callback neutral: it neither hides a failure nor
  // ends the walk by itself.
  auto record = [&](const std::string& p, const WalkInfo&, const Error& e) {
    seen.push_back(p);
    return e;
  };
  // The link that leads outside ends the walk when it is reached.
  Error err = fs_->Walk(P("work"), record);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("fs-security-constraint walk " + P("work/out-link") + ": ", 0), 0u)
      << err.text();
  // In lexical order "out-link" comes after "in-link" and before "sub". It is missing from the
  // list because the refusal comes before the callback sees the path, and "sub" is missing because
  // the walk has ended.
  EXPECT_EQ(seen, (std::vector<std::string>{P("work"), P("work/a.yaml"), P("work/in-link")}));

  fs::remove(base_ / "work/out-link");
  seen.clear();
  err = fs_->Walk(P("work"), record);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(seen, (std::vector<std::string>{P("work"), P("work/a.yaml"), P("work/in-link"),
                                            P("work/sub"), P("work/sub/b.yaml")}));
  err = fs_->Walk(P("workshop"), record);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("fs-security-constraint walk " + P("workshop") + ": ", 0), 0u)
      << err.text();
}

TEST_F(SecureFsTest, CreateDecidesByWhereTheFileWouldBe) {
  EXPECT_FALSE(fs_->Create(P("work/new.yaml")));
  Error err = fs_->Create(P("workshop/new.yaml"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("fs-security-constraint create ", 0), 0u);
  // Through a link to a directory outside, the file would land outside.
  fs::create_directory_symlink(base_ / "workshop", base_ / "work/dirlink");
  // The file does not exist yet, so its own path cannot be resolved; the directory it would land
  // in has to decide.
  EXPECT_TRUE(fs_->Create(P("work/dirlink/new2.yaml")));
  EXPECT_FALSE(fs::exists(base_ / "workshop/new2.yaml"));
}

// A link whose target does not exist yet: writing through it would create
// the target, so the target's place decides.
TEST_F(SecureFsTest, WritesThroughDanglingLinksDecideByTheTarget) {
  fs::create_symlink(base_ / "workshop/made.yaml", base_ / "work/dangling");
  fs::create_symlink("../workshop/made-rel.yaml", base_ / "work/dangling-rel");
  // This link needs two steps: "chain" leads to "dangling-rel", which leads to
  // "../workshop/made-rel.yaml", read relative to "work". Stopping after one step would see only a
  // name inside the root.
  fs::create_symlink("dangling-rel", base_ / "work/chain");
  fs::create_symlink("sub/inside.yaml", base_ / "work/dangling-in");
  fs::create_directory_symlink(base_ / "workshop", base_ / "work/dirlink");
  struct Case {
    std::string link, target;  // relative to base
    bool allowed;
  };
  for (const Case& c : {Case{"work/dangling", "workshop/made.yaml", false},
                        Case{"work/dangling-rel", "workshop/made-rel.yaml", false},
                        Case{"work/chain", "workshop/made-rel.yaml", false},
                        Case{"work/dangling-in", "work/sub/inside.yaml", true},
                        Case{"work/dirlink/../escaped.yaml", "escaped.yaml", false}}) {
    for (const char* op : {"write", "create"}) {
      Error err =
          std::string(op) == "write" ? fs_->WriteFile(P(c.link), "x") : fs_->Create(P(c.link));
      EXPECT_EQ(!err, c.allowed) << op << " " << c.link << ": " << ToString(err);
      EXPECT_EQ(fs::exists(base_ / c.target), c.allowed) << op << " " << c.link;
      // Removing the target leaves the link dangling again, so the second operation starts from
      // the same state as the first.
      fs::remove(base_ / c.target);
    }
  }
}

TEST(SecureFs, RootSlashAllowsEverything) {
  auto s = MakeFsOnDiskSecure("/", {});
  ASSERT_TRUE(s.ok());
  // Either file will do, since a system may lack one of them.
  EXPECT_TRUE((*s)->Exists("/etc/hostname") || (*s)->Exists("/etc/passwd"));
}

TEST(SecureFs, CleanedAbsReturnsPlainErrorFirst) {
  auto s = MakeFsOnDiskSecure("/tmp", {});
  ASSERT_TRUE(s.ok());
  // The directory is missing, so the path cannot be resolved and the plain failure is returned.
  // "/etc/passwd" does resolve, and only then is its place outside the root reported as a
  // constraint.
  auto r = (*s)->CleanedAbs("/nonexistent-dir-xyz/file");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Find<ConstraintError>(), nullptr);
  auto out = (*s)->CleanedAbs("/etc/passwd");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text().rfind("fs-security-constraint abs /etc/passwd: ", 0), 0u);
}

TEST(SecureFs, BuildPrefixRefusesRootUnderIt) {
  const fs::path tmp = fs::temp_directory_path() / ("fsprefix-" + std::to_string(getpid()));
  fs::create_directories(tmp / "kustomize-x");
  // The root chosen below starts with the prefix derived from this directory, so confining to it
  // would mean nothing. The expected text shows the root as passed but the prefix with links
  // evaluated.
  setenv("TMPDIR", tmp.c_str(), 1);
  auto s = MakeFsOnDiskSecureBuild((tmp / "kustomize-x").string(), {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "root '" + (tmp / "kustomize-x").string() +
                                  "' cannot be prefixed with '" + fs::canonical(tmp).string() +
                                  "/kustomize-'");
  // Links in a directory that does not exist cannot be evaluated, so there is no prefix, and the
  // build variant fails with it.
  setenv("TMPDIR", (tmp / "missing").c_str(), 1);
  EXPECT_FALSE(TmpConfirmedDirPrefix().ok());
  EXPECT_FALSE(MakeFsOnDiskSecureBuild(tmp.string(), {}).ok());
  unsetenv("TMPDIR");
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace pkg::kustomize::filesys
