// Golden trees (input tree + policies -> expected tree and result, byte for
// byte) and the rules around them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/setters/result.h"
#include "pkg/setters/scalar_text.h"
#include "pkg/setters/template_value.h"
#include "pkg/setters/update.h"
#include "platform/core/files.h"
#include "platform/json/json.h"
#include "platform/template/functions.h"
#include "platform/template/template.h"

namespace pkg::setters {
namespace {

namespace fs = std::filesystem;
using Json = platform::json::Json;

// Returns the whole file as a string. A failed read is recorded with EXPECT, because gtest's
// ASSERT macros need a function that returns void. The test then goes on with an empty string.
std::string Read(const fs::path& p) {
  auto r = platform::core::ReadFile(p.string());
  EXPECT_TRUE(r.ok()) << p;
  return r.ok() ? *r : "";
}

// Binary mode keeps line ends as they are, which a byte for byte comparison needs. The stream is a
// temporary, so it is flushed and closed when the statement ends.
void Write(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Every entry under `dir`: files by content, links by target.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The iterator's default options do not enter linked directories, so what lies behind a link
  // never shows up under the link's own path.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    // The link test has to come first: is_regular_file looks at the target, so a link to a file
    // would otherwise be stored by content. Directories add no entry of their own.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = Read(it->path());
    }
  }
  return out;
}

// Builds the policies from the "policies" array of a case's policies.json. A policy without a
// "latest" key keeps std::nullopt there, which stands for a policy that has no image yet.
std::vector<Policy> ReadPolicies(const Json& j) {
  std::vector<Policy> out;
  for (const Json& p : j.at("policies")) {
    Policy policy{p.at("namespace"), p.at("name"), std::nullopt};
    if (p.contains("latest")) {
      const Json& l = p.at("latest");
      policy.latest = PolicyImage{l.at("name"), l.at("tag"), l.at("digest")};
    }
    out.push_back(std::move(policy));
  }
  return out;
}

// Gives an Outcome the same shape as result.json: file, then a list of objects, each with its
// identity and its changes in order. The golden test compares parsed JSON, so indentation in the
// stored file does not matter, but the order within lists does.
Json ResultJson(const Outcome& o) {
  Json files = Json::object();
  for (const auto& [file, objects] : o.result.file_changes) {
    Json list = Json::array();
    for (const auto& [id, changes] : objects) {
      Json cs = Json::array();
      for (const auto& c : changes)
        cs.push_back({{"old", c.old_value}, {"new", c.new_value}, {"setter", c.setter}});
      list.push_back({{"object",
                       {{"apiVersion", id.api_version},
                        {"kind", id.kind},
                        {"name", id.name},
                        {"namespace", id.ns}}},
                      {"changes", cs}});
    }
    files[file] = list;
  }
  return {{"fileChanges", files}, {"problemFiles", o.problem_files}};
}

// Gives each test its own temporary directory, so a run can rewrite a case without touching the
// files in the source tree.
class Golden : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::core::TempDir::Create("", "setters-golden-");
    // A fatal failure in SetUp makes gtest skip the test body, so Case never runs without a
    // directory.
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    tmp_ = std::move(*dir);
  }
  // Copies a case from testdata into the temporary directory and returns the copy. Links are
  // copied as links; if they were followed, the copy would hold plain files and the tests would no
  // longer exercise how links are treated.
  fs::path Case(const std::string& name) {
    fs::path src = fs::path(QV_SOURCE_DIR) / "pkg/setters/testdata" / name;
    fs::path dst = fs::path(tmp_.path()) / name;
    fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return dst;
  }
  platform::core::TempDir tmp_;
};

// Set QV_UPDATE_GOLDEN=1 to rewrite expected/ and result.json from a run;
// review the diff before committing it.
TEST_F(Golden, Tree) {
  // Expected files and policies are read from the source tree, while the run works on the copy.
  // The state outside the input directory and the time stamp of current.yaml must be taken before
  // ApplyPolicies, since they are the baseline for the last two checks.
  const std::string name = "tree";
  fs::path src = fs::path(QV_SOURCE_DIR) / "pkg/setters/testdata" / name;
  fs::path work = Case(name);
  Json config = Json::parse(Read(src / "policies.json"));
  auto before_outside = Snapshot(work / "outside");
  // A file whose marked values already hold the latest images is not
  // rewritten at all.
  auto unchanged_mtime = fs::last_write_time(work / "input/apps/current.yaml");

  auto out = ApplyPolicies(platform::log::Logger(), (work / "input").string(),
                           UpdateStrategy{"Setters", config.value("updatePath", "")},
                           ReadPolicies(config));
  ASSERT_TRUE(out.ok()) << out.error().text();

  // The old expected tree is removed first, so files that a run no longer yields do not linger.
  // This happens before the comparisons, so an updating run is compared with its own output.
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    fs::remove_all(src / "expected");
    fs::copy(work / "input", src / "expected",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    Write(src / "result.json", ResultJson(*out).dump(2) + "\n");
  }
  auto got = Snapshot(work / "input");
  auto want = Snapshot(src / "expected");
  // The sizes are compared before the loop because got[rel] inserts an empty entry for a missing
  // file. The size check is also what notices files that exist only in the output, as the loop
  // visits only the expected names.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [rel, content] : want) EXPECT_EQ(got[rel], content) << rel;
  EXPECT_EQ(ResultJson(*out), Json::parse(Read(src / "result.json")));
  // Equal content is not enough here: writing the same bytes again would pass the snapshot
  // comparison but move the modification time.
  EXPECT_EQ(fs::last_write_time(work / "input/apps/current.yaml"), unchanged_mtime);
  // Links out of the tree were neither read nor written through.
  EXPECT_EQ(Snapshot(work / "outside"), before_outside);
}

// The second policy is valid, so a run that applied policies one by one could already have written
// files. The unchanged snapshot shows that the bad reference stops the run before that.
TEST_F(Golden, InvalidImageRefFailsBeforeAnyFileIsTouched) {
  fs::path work = Case("tree");
  auto before = Snapshot(work / "input");
  auto out = ApplyPolicies(platform::log::Logger(), (work / "input").string(),
                           UpdateStrategy{"Setters", ""},
                           {Policy{"ns", "bad", PolicyImage{"Bad/Name", "1.0", ""}},
                            Policy{"image-setup", "web", PolicyImage{"nginx", "2.0", ""}}});
  ASSERT_FALSE(out.ok());
  // A result of 0 from rfind with start position 0 means the text starts with this prefix. The
  // reference in it is the name and tag joined by a colon, with the empty digest left out.
  EXPECT_EQ(out.error().text().rfind("encountered invalid image ref \"Bad/Name:1.0\": ", 0), 0u)
      << out.error().text();
  EXPECT_EQ(Snapshot(work / "input"), before);
}

// The case has a real directory named outside next to input. For "../outside" the lookup must stay
// at input and look for input/outside, so a missing-path error is the proof that the sibling was
// not reached.
TEST_F(Golden, UpdatePathIsConfinedToTheWorkDirectory) {
  fs::path work = Case("tree");
  std::vector<Policy> policies = {Policy{"image-setup", "web", PolicyImage{"nginx", "2.0", ""}}};
  struct Row {
    std::string path;
    std::string error;  // empty: succeeds
  };
  for (const Row& row : std::vector<Row>{
           {"../outside", "walking path for files: lstat "},    // ".." stops at the root
           {"base/linkdir", "walking path for files: lstat "},  // the link resolves inside the root
           {"/outside", "walking path for files: lstat "},
           {"apps/.hidden", ""},
       }) {
    auto out = ApplyPolicies(platform::log::Logger(), (work / "input").string(),
                             UpdateStrategy{"Setters", row.path}, policies);
    if (row.error.empty()) {
      ASSERT_TRUE(out.ok()) << row.path << ": " << out.error().text();
      // File names in the result are relative to the update path, so the key is "hidden.yml" and
      // not "apps/.hidden/hidden.yml".
      EXPECT_EQ(out->result.file_changes.count("hidden.yml"), 1u) << row.path;
    } else {
      ASSERT_FALSE(out.ok()) << row.path;
      EXPECT_EQ(out.error().text().rfind(row.error, 0), 0u)
          << row.path << ": " << out.error().text();
      EXPECT_NE(out.error().text().find("no such file or directory"), std::string::npos)
          << out.error().text();
    }
  }
  // All rows share one working copy, so this single comparison after the loop covers every path
  // tried above.
  EXPECT_EQ(Read(work / "outside/target.yaml"),
            Read(fs::path(QV_SOURCE_DIR) / "pkg/setters/testdata/tree/outside/target.yaml"));
}

// The root does not exist, so getting the strategy errors instead of a path error shows that the
// strategy is checked before the tree is opened.
TEST(ApplyPolicies, UpdateStrategyErrors) {
  auto none = ApplyPolicies(platform::log::Logger(), "/nonexistent", std::nullopt, {});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNoUpdateStrategy()));
  EXPECT_EQ(none.error().text(), "no update strategy");
  auto other =
      ApplyPolicies(platform::log::Logger(), "/nonexistent", UpdateStrategy{"Patches", ""}, {});
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(ErrUnsupportedUpdateStrategy()));
  EXPECT_EQ(other.error().text(), "unsupported update strategy: Patches");
}

TEST(ScalarText, KeepsStyleAndQuotesWhatWouldChangeType) {
  struct Row {
    std::string value;
    ScalarStyle style;
    bool string_typed;
    std::string want;
  };
  for (const Row& r : std::vector<Row>{
           {"nginx:1.2", ScalarStyle::kPlain, true, "nginx:1.2"},
           {"1.10", ScalarStyle::kPlain, true, "\"1.10\""},
           {"2", ScalarStyle::kPlain, true, "\"2\""},
           {"true", ScalarStyle::kPlain, true, "\"true\""},
           {"yes", ScalarStyle::kPlain, true, "\"yes\""},
           {"0755", ScalarStyle::kPlain, true, "\"0755\""},
           {"1:20", ScalarStyle::kPlain, true, "\"1:20\""},
           {"1e3", ScalarStyle::kPlain, true, "\"1e3\""},
           {"~", ScalarStyle::kPlain, true, "\"~\""},
           {"", ScalarStyle::kPlain, true, "\"\""},
           {"1.10", ScalarStyle::kPlain, false, "1.10"},  // a schema without a type
           {"a: b", ScalarStyle::kPlain, true, "'a: b'"},
           {"#x", ScalarStyle::kPlain, true, "'#x'"},
           {"it's", ScalarStyle::kSingleQuoted, true, "'it''s'"},
           {"a\"b\\c", ScalarStyle::kDoubleQuoted, true, "\"a\\\"b\\\\c\""},
           {"line\nbreak", ScalarStyle::kSingleQuoted, true, "\"line\\nbreak\""},
           {"x", ScalarStyle::kLiteral, true, "\"x\""},
       }) {
    EXPECT_EQ(ScalarText(r.value, r.style, r.string_typed), r.want) << r.value;
  }
}

// c1 is added three times but listed once by Changes, and c2 comes first although it was added
// second. For object a, which occurs in two files, Objects gives the list from x.yaml, not a merge
// with y.yaml.
TEST(Result, ChangesAndObjectsAcrossFiles) {
  Result r;
  ObjectIdentifier a{"apps/v1", "Deployment", "a", "prod"};
  ObjectIdentifier b{"v1", "ConfigMap", "b", "prod"};
  Change c1{"nginx:1", "nginx:2", "ns:web"};
  Change c2{"1", "2", "ns:web:tag"};
  r.AddChange("x.yaml", a, c1);
  r.AddChange("x.yaml", a, c2);
  r.AddChange("y.yaml", a, c1);
  r.AddChange("y.yaml", b, c1);
  EXPECT_EQ(r.Changes(), (std::vector<Change>{c2, c1}));
  auto objects = r.Objects();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[a], (std::vector<Change>{c1, c2}));  // the first file's list
  EXPECT_EQ(objects[b], (std::vector<Change>{c1}));
}

// What a commit message template sees of a result.
TEST(Result, TemplateValue) {
  Result r;
  // b.yaml is added before a.yaml on purpose: the expected text lists a.yaml first, so the output
  // follows the file names and not the order of the calls.
  r.AddChange("apps/b.yaml", {"v1", "ConfigMap", "cm", "prod"}, {"1.0", "1.1", "ns:app:tag"});
  r.AddChange("apps/a.yaml", {"apps/v1", "Deployment", "web", "prod"},
              {"nginx:1", "nginx:2", "ns:web"});
  platform::tmpl::Value data = platform::tmpl::Value::FromRecord(platform::tmpl::Record{
      "update.TemplateData", {{"Changed", TemplateValue(r)}}, {}, std::nullopt});
  // Parsing succeeds because field names are looked up only during execution. The failure then
  // names update.Result, the type name that TemplateValue gives its record.
  auto t = platform::tmpl::Template::Parse(
      "commit message",
      "{{ range $f, $_ := .Changed.FileChanges }}{{ $f }} {{ end }}|"
      "{{ range $id, $cs := .Changed.Objects }}{{ $id.GetKind }}/{{ $id.Name }}:"
      "{{ range $cs }} {{ .OldValue }}->{{ .NewValue }}{{ end }};{{ end }}|"
      "{{ len .Changed.Changes }} {{ .Changed.ImageResult }}",
      platform::tmpl::Functions());
  ASSERT_TRUE(t.ok()) << t.error().text();
  auto out = t->Execute(data);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().text().find("can't evaluate field ImageResult in type update.Result"),
            std::string::npos);
  // The same template without the unknown field. It mixes a method call ($id.GetKind) with a field
  // ($id.Name), and the final 2 is the count of distinct changes.
  auto ok = platform::tmpl::Template::Parse(
      "m",
      "{{ range $f, $_ := .Changed.FileChanges }}{{ $f }} {{ end }}|"
      "{{ range $id, $cs := .Changed.Objects }}{{ $id.GetKind }}/{{ $id.Name }}:"
      "{{ range $cs }} {{ .OldValue }}->{{ .NewValue }}{{ end }};{{ end }}|{{ len .Changed.Changes "
      "}}",
      platform::tmpl::Functions());
  ASSERT_TRUE(ok.ok());
  auto text = ok->Execute(data);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text,
            "apps/a.yaml apps/b.yaml |Deployment/web: nginx:1->nginx:2;ConfigMap/cm: 1.0->1.1;|2");
}

}  // namespace
}  // namespace pkg::setters
