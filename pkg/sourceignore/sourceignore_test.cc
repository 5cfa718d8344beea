/*
 * Checks the ignore patterns at three levels: single decisions, the reading of pattern text, and
 * the loading of ignore files from a real tree. The two tables run pattern lists and the default
 * lists against absolute paths without touching the disk. The TreeTest cases build a temporary
 * directory for each test and remove it afterwards. A path needs no file behind it, since the
 * matcher sees only its components and the is_dir flag.
 */
#include "pkg/sourceignore/sourceignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pkg::sourceignore {
namespace {

namespace fs = std::filesystem;

// One decision: `lines` are parsed in order, so their position decides which of them wins.
struct Case {
  std::string name;
  std::vector<std::string> lines;  // patterns declared in /repo
  std::string path;                // absolute path asked about
  bool is_dir;
  bool want_excluded;
};

class MatcherTest : public testing::TestWithParam<Case> {};

TEST_P(MatcherTest, Decides) {
  const Case& c = GetParam();
  // Splits into "" and "repo". The paths asked about are absolute too, so they begin with the same
  // empty component and can match the domain.
  const PathComponents domain = SplitPath("/repo");
  std::vector<Pattern> patterns;
  for (const auto& l : c.lines) patterns.push_back(Pattern::Parse(l, domain));
  Matcher m(patterns);
  EXPECT_EQ(m.Match(SplitPath(c.path), c.is_dir), c.want_excluded);
}

// Pairs of cases mark the borders of a rule. "docs/x" hits docs/x/y as a prefix but not a/docs/x,
// and "build/" depends on is_dir only when build is the last component. In
// negation_inside_excluded_dir the file comes back although "d/" matches its parent, because the
// later line is asked first. The name of a case becomes part of the test name, so it must be
// unique in the table and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Table, MatcherTest,
    testing::Values(
        Case{"name_matches_file", {"*.txt"}, "/repo/a.txt", false, true},
        Case{"name_matches_any_depth", {"*.txt"}, "/repo/x/y/a.txt", false, true},
        Case{"name_matches_parent_component", {"docs"}, "/repo/docs/a.yaml", false, true},
        Case{"no_match", {"*.txt"}, "/repo/a.yaml", false, false},
        Case{"domain_itself_never", {"*"}, "/repo", true, false},
        Case{"outside_domain_never", {"*.txt"}, "/other/a.txt", false, false},
        Case{"dir_only_on_file", {"build/"}, "/repo/build", false, false},
        Case{"dir_only_on_dir", {"build/"}, "/repo/build", true, true},
        Case{"dir_only_excludes_contents", {"build/"}, "/repo/build/out.yaml", false, true},
        Case{"anchored_prefix", {"docs/x"}, "/repo/docs/x/y", false, true},
        Case{"anchored_not_deeper", {"docs/x"}, "/repo/a/docs/x", false, false},
        Case{"leading_slash_anchors", {"/a.yaml"}, "/repo/sub/a.yaml", false, false},
        Case{"leading_slash_top", {"/a.yaml"}, "/repo/a.yaml", false, true},
        Case{"double_star_zero_dirs", {"**/x.yaml"}, "/repo/x.yaml", false, true},
        Case{"double_star_many_dirs", {"**/x.yaml"}, "/repo/a/b/x.yaml", false, true},
        Case{"double_star_middle", {"a/**/z"}, "/repo/a/b/c/z", false, true},
        Case{"double_star_trailing", {"a/**"}, "/repo/a/b", false, true},
        Case{"negation_reincludes", {"*.txt", "!keep.txt"}, "/repo/d/keep.txt", false, false},
        Case{"negation_inside_excluded_dir",
             {"d/", "!d/keep.txt"},
             "/repo/d/keep.txt",
             false,
             false},
        Case{"last_match_wins", {"!a.txt", "*.txt"}, "/repo/a.txt", false, true},
        Case{"trailing_spaces_trimmed", {"a.txt   "}, "/repo/a.txt", false, true},
        Case{"escaped_trailing_space", {"a\\ "}, "/repo/a ", false, true},
        Case{"escaped_trailing_space_needed", {"a\\ "}, "/repo/a", false, false},
        Case{"class", {"file[0-9].yaml"}, "/repo/file7.yaml", false, true},
        Case{"escaped_star", {"\\*.yaml"}, "/repo/x.yaml", false, false},
        Case{"malformed_never_matches", {"[a"}, "/repo/a", false, false}),
    [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// Like Case but without pattern lines: only the built-in lists decide, with /src as the domain.
struct DefaultCase {
  std::string name;
  std::string path;
  bool is_dir;
  bool want;
};

class DefaultMatcherTest : public testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultMatcherTest, Decides) {
  const auto& c = GetParam();
  const PathComponents domain = SplitPath("/src");
  Matcher m = NewDefaultMatcher({}, domain);
  EXPECT_EQ(m.Match(SplitPath(c.path), c.is_dir), c.want);
}

// github_contents_as_file passes is_dir false and is still excluded, because .github is a parent
// component there; github_file_named_so has it as the last component, so the directory-only
// pattern refuses. manifest_kept guards against defaults that catch ordinary YAML files.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultMatcherTest,
    testing::Values(DefaultCase{"png_anywhere", "/src/a/b/logo.png", false, true},
                    DefaultCase{"github_dir", "/src/.github", true, true},
                    DefaultCase{"github_contents_as_file", "/src/.github/workflows/ci.yml", false,
                                true},
                    DefaultCase{"github_file_named_so", "/src/.github", false, false},
                    DefaultCase{"sops_deep", "/src/x/y/.sops.yaml", false, true},
                    DefaultCase{"git_dir", "/src/.git/config", false, true},
                    DefaultCase{"gitignore", "/src/sub/.gitignore", false, true},
                    DefaultCase{"manifest_kept", "/src/deploy.yaml", false, false},
                    DefaultCase{"cloudbuild", "/src/x/cloudbuild.yaml", false, true},
                    DefaultCase{"tarball", "/src/a.tar.gz", false, true}),
    [](const testing::TestParamInfo<DefaultCase>& i) { return i.param.name; });

TEST(DefaultMatcher, GivenPatternsReinclude) {
  const PathComponents domain = SplitPath("/src");
  // The given pattern stands after the default "*.png" and is therefore asked first.
  Matcher m = NewDefaultMatcher({Pattern::Parse("!*.png", domain)}, domain);
  EXPECT_FALSE(m.Match(SplitPath("/src/logo.png"), false));
  EXPECT_EQ(VCSPatterns(domain).size(), 4u);
  // Eight image and archive patterns, nine for continuous integration and three for tools. A
  // change to the default list has to change this number too.
  EXPECT_EQ(DefaultPatterns(domain).size(), 20u);
}

TEST(ReadPatterns, SkipsCommentsAndBlanks) {
  const PathComponents domain = SplitPath("/r");
  // Six lines, of which the comment, the empty line and the line of spaces are dropped. The last
  // line has no line feed and must still be read.
  auto ps = ReadPatterns("# comment\n\n   \n #notcomment\r\n*.txt\nlast", domain);
  ASSERT_EQ(ps.size(), 3u);
  Matcher m(ps);
  // The leading space keeps this line from being a comment and stays in the name, while the
  // carriage return is gone.
  EXPECT_TRUE(m.Match(SplitPath("/r/ #notcomment"), false));
  EXPECT_TRUE(m.Match(SplitPath("/r/a.txt"), false));
  EXPECT_TRUE(m.Match(SplitPath("/r/last"), false));
}

TEST(ReadPatterns, OverlongLineEndsReading) {
  const PathComponents domain = SplitPath("/r");
  // 70000 bytes exceed the limit of 65536, so reading stops there: "a" is kept, and "b" is lost
  // although it is short itself.
  std::string text = "a\n" + std::string(70000, 'x') + "\nb\n";
  auto ps = ReadPatterns(text, domain);
  ASSERT_EQ(ps.size(), 1u);
  Matcher m(ps);
  EXPECT_FALSE(m.Match(SplitPath("/r/b"), false));
}

// Gives each test its own empty directory. The process id and the test name in the path keep tests
// that run at the same time apart.
class TreeTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ =
        fs::temp_directory_path() / ("sourceignore-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the content is on file before a
    // test loads it.
    std::ofstream(root_ / rel) << content;
  }
  fs::path root_;
};

TEST_F(TreeTest, NestedFilesScopeTheirPatterns) {
  Write(".sourceignore", "*.txt\n");
  Write("docs/.sourceignore", "!keep.txt\n");
  Write("other/.sourceignore", "secret.yaml\n");
  const PathComponents domain = SplitPath(root_.string());
  auto ps = LoadIgnorePatterns(root_.string(), domain);
  ASSERT_TRUE(ps.ok()) << ps.error().text();
  // Own file first, then docs, then other: "*.txt", "!keep.txt", "secret.yaml".
  ASSERT_EQ(ps->size(), 3u);
  Matcher m(*ps);
  const std::string r = root_.string();
  EXPECT_TRUE(m.Match(SplitPath(r + "/a.txt"), false));
  EXPECT_TRUE(m.Match(SplitPath(r + "/docs/other.txt"), false));
  // Both "*.txt" and "!keep.txt" match; the one from docs was loaded later and wins.
  EXPECT_FALSE(m.Match(SplitPath(r + "/docs/keep.txt"), false));
  EXPECT_TRUE(m.Match(SplitPath(r + "/other/secret.yaml"), false));
  // A pattern from other/ applies only below other/.
  EXPECT_FALSE(m.Match(SplitPath(r + "/secret.yaml"), false));
  // A directory is not below itself, so the patterns declared in other/ cannot exclude it, and
  // "*.txt" does not fit its name.
  EXPECT_FALSE(m.Match(SplitPath(r + "/other"), true));
}

// Covers .git at the top and further down, since the name is checked at every level of the
// recursion. Following the link would read real/.sourceignore twice and give two patterns.
TEST_F(TreeTest, GitDirectoriesAndLinksAreNotRead) {
  Write(".git/.sourceignore", "*.yaml\n");
  Write("a/.git/.sourceignore", "*.yaml\n");
  Write("real/.sourceignore", "*.yaml\n");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  auto ps = LoadIgnorePatterns(root_.string(), SplitPath(root_.string()));
  ASSERT_TRUE(ps.ok()) << ps.error().text();
  EXPECT_EQ(ps->size(), 1u);  // only real/.sourceignore
}

TEST_F(TreeTest, MissingDirectoryFailsWithListingError) {
  const std::string missing = (root_ / "nope").string();
  auto ps = LoadIgnorePatterns(missing, SplitPath(missing));
  ASSERT_FALSE(ps.ok());
  // The absent ignore file alone would give an empty list, so this error comes from opening the
  // directory.
  EXPECT_EQ(ps.error().text(), "open " + missing + ": no such file or directory");
}

TEST_F(TreeTest, UnreadableIgnoreFileFails) {
  // Mode 0 does not stop root from opening a file, so the check at the end would fail for that
  // user.
  if (geteuid() == 0) {
    // root reads every file; use a directory in place of the file instead.
    fs::create_directories(root_ / ".sourceignore");
    auto ps = ReadIgnoreFile((root_ / ".sourceignore").string(), {});
    // Opening a directory read-only succeeds; reading it fails and ends the text.
    ASSERT_TRUE(ps.ok());
    EXPECT_TRUE(ps->empty());
    return;
  }
  Write(".sourceignore", "*.txt\n");
  // With no read permission the open fails with an error other than "not found", which must not be
  // taken for an absent file.
  chmod((root_ / ".sourceignore").c_str(), 0);
  auto ps = ReadIgnoreFile((root_ / ".sourceignore").string(), {});
  ASSERT_FALSE(ps.ok());
}

TEST_F(TreeTest, MissingIgnoreFileIsNormal) {
  auto ps = ReadIgnoreFile((root_ / "none").string(), {});
  ASSERT_TRUE(ps.ok());
  EXPECT_TRUE(ps->empty());
}

}  // namespace
}  // namespace pkg::sourceignore
