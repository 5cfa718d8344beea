/*
 * Each test lays out a small tree of manifests in its own temporary directory, runs the generator
 * over one directory of it and checks the returned action, the error text and the files left on
 * disk. Most go through Run, which wraps a spec in a fixed object; tests that need another root, a
 * hook or the filter create the Generator themselves. The last generator tests also pass the
 * result to SecureBuild, so that what the rewritten file builds to is checked as well as its
 * fields. One table test of path classification touches no files.
 */
#include "pkg/kustomize/generator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/kustomize/build.h"
#include "platform/yaml/yaml.h"

namespace pkg::kustomize {
namespace {

namespace fs = std::filesystem;
using platform::core::Context;

class GeneratorTest : public testing::Test {
 protected:
  // The temporary directory is resolved through symbolic links first, so paths built from root_
  // are real ones and can be compared with the paths in error texts. Process id and test name keep
  // concurrent runs and tests apart, and the removal clears what an earlier process with the same
  // id may have left.
  void SetUp() override {
    root_ = fs::canonical(fs::temp_directory_path()) /
            ("kgen-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "app");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The stream is a temporary, closed at the end of its statement, so the content is on disk when
  // Write returns. An existing file is truncated, which the tests with several cases rely on.
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << content;
  }
  // A file that is not there reads as an empty string, so absence has to be checked with
  // fs::exists.
  std::string Read(const std::string& rel) {
    std::ifstream in(root_ / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // EXPECT is used because ASSERT cannot stand in a function that returns a value; after a parse
  // failure the test goes on with a null record.
  Json ReadRecord(const std::string& rel) {
    auto r = platform::yaml::Parse(Read(rel));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Json();
  }
  static std::string CM(const std::string& name) {
    return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "\n";
  }
  // A new Generator is made for each call, so two runs in one test share nothing but the files on
  // disk. The directory is relative to root_.
  std::pair<Action, Error> Run(const std::string& spec_json, const std::string& dir = "app") {
    Json obj = Json::parse(
        R"({"apiVersion":"x/v1","kind":"Kustomization","metadata":{"name":"k","namespace":"ns"}})");
    obj["spec"] = Json::parse(spec_json);
    Generator g = Generator::NewGenerator(root_.string(), obj);
    return g.WriteFile((root_ / dir).string());
  }
  fs::path root_;
};

// Entries come out in name order, with "./" in front. d.json is left out, and so is x.YAML,
// because the extension is matched by case. Directory e has a kustomization.yaml, so it is listed
// as a whole and f.yaml does not appear by itself, while b has none and its c.yml is listed. A
// file holding only a comment still counts.
TEST_F(GeneratorTest, GeneratesResourcesInWalkOrder) {
  Write("app/a.yaml", CM("a"));
  Write("app/b/c.yml", CM("c"));
  Write("app/b/d.json", "{}");
  Write("app/e/kustomization.yaml", "resources: [f.yaml]\n");
  Write("app/e/f.yaml", CM("f"));
  Write("app/x.YAML", CM("x"));
  Write("app/empty.yaml", "# only a comment\n");
  auto [action, err] = Run("{}");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(action, Action::kCreated);
  Json rec = ReadRecord("app/kustomization.yaml");
  EXPECT_EQ(rec["resources"], Json::parse(R"(["./a.yaml","./b/c.yml","./e","./empty.yaml"])"));
  EXPECT_EQ(rec["kind"], "Kustomization");
  // A created file gets no buildMetadata, unlike the file that already exists in
  // ExistingFileIsRewrittenFromTheRecord.
  EXPECT_FALSE(rec.contains("buildMetadata"));
}

// A directory called kustomization.yaml does not count as an existing file, so the run tries to
// create one and fails on the open. Nothing was created, hence kUnchanged.
TEST_F(GeneratorTest, DirectoryNamedLikeTheFileFailsCreation) {
  fs::create_directories(root_ / "app/kustomization.yaml");
  auto [action, err] = Run("{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(action, Action::kUnchanged);
  EXPECT_EQ(err.text(),
            "open " + (root_ / "app/kustomization.yaml").string() + ": is a directory <nil>");
}

// With no manifests there would be no resources to list, so the created file carries a namespace
// to have some content: the placeholder, or targetNamespace when the spec sets one.
TEST_F(GeneratorTest, EmptyDirectoryGetsPlaceholderNamespace) {
  auto [action, err] = Run("{}");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadRecord("app/kustomization.yaml")["namespace"], "_placeholder");
  // Without this removal the second run would find the first run's file and rewrite it instead of
  // creating one.
  fs::remove(root_ / "app/kustomization.yaml");
  auto [a2, e2] = Run(R"({"targetNamespace":"apps"})");
  ASSERT_FALSE(e2) << e2.text();
  EXPECT_EQ(ReadRecord("app/kustomization.yaml")["namespace"], "apps");
}

// Every case is written to the same bad.yaml and has to fail while the resources are being
// collected, before a kustomization.yaml exists.
TEST_F(GeneratorTest, UndecodableManifestFailsAndLeavesNothing) {
  struct C {
    const char* name;
    const char* content;
  };
  for (const C& c :
       {C{"malformed", "a: [\n"}, C{"no_kind", "apiVersion: v1\nmetadata: {name: a}\n"},
        C{"no_name", "apiVersion: v1\nkind: ConfigMap\n"}, C{"scalar", "just text\n"},
        C{"duplicate_key", "kind: A\nkind: B\nmetadata: {name: a}\n"}}) {
    Write("app/bad.yaml", c.content);
    auto [action, err] = Run("{}");
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(
        err.text().rfind(
            "failed to decode Kubernetes YAML from " + (root_ / "app/bad.yaml").string() + ": ", 0),
        0u)
        << c.name << ": " << err.text();
    // The decoder's own text differs from case to case, so only the fixed prefix and the six
    // closing characters are compared.
    EXPECT_EQ(err.text().substr(err.text().size() - 6), " <nil>") << err.text();
    EXPECT_EQ(action, Action::kUnchanged);
    // The next case depends on this too: a leftover file would turn its run into a rewrite, which
    // need not scan the manifests.
    EXPECT_FALSE(fs::exists(root_ / "app/kustomization.yaml")) << c.name;
  }
  // A List kind needs no name.
  Write("app/bad.yaml", "apiVersion: v1\nkind: ConfigMapList\nitems: []\n");
  EXPECT_FALSE(Run("{}").second);
}

// The file is written out again from its parsed record, not edited in place, so the comment and
// the unknown key foo disappear. Missing kind and apiVersion are filled in.
TEST_F(GeneratorTest, ExistingFileIsRewrittenFromTheRecord) {
  Write("app/kustomization.yaml",
        "# comment\nfoo: bar\ncomponents: [../comp]\nnamespace: prod\ncommonLabels:\n  on: yes\n");
  Write("app/Kustomization", "resources: [ignored.yaml]\n");
  Write("comp/kustomization.yaml", "kind: Component\n");
  auto [action, err] = Run("{}");
  ASSERT_FALSE(err) << err.text();
  // The action tells whether the file had to be created, not whether its text changed: here the
  // text did change.
  EXPECT_EQ(action, Action::kUnchanged);
  const std::string text = Read("app/kustomization.yaml");
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_EQ(text.find("foo"), std::string::npos);
  Json rec = ReadRecord("app/kustomization.yaml");
  EXPECT_EQ(rec["kind"], "Kustomization");
  EXPECT_EQ(rec["apiVersion"], "kustomize.config.k8s.io/v1beta1");
  EXPECT_EQ(rec["namespace"], "prod");
  // The YAML reader takes both on and yes as booleans, and the text fields of the record turn them
  // into the string "true", as key and as value.
  EXPECT_EQ(rec["commonLabels"]["true"], "true");
  EXPECT_EQ(rec["buildMetadata"], Json::parse(R"(["originAnnotations"])"));
}

// Shows how each overlay field meets a value already in the file: the namespace and prefix are
// replaced, patches are appended after the file's own, and images are matched by name.
TEST_F(GeneratorTest, OverlayFieldsAreMerged) {
  Write("app/kustomization.yaml",
        "resources: [a.yaml]\nnamespace: prod\nnamePrefix: x-\n"
        "images:\n- name: b\n  newTag: '1'\n- name: c\n  newTag: '2'\n- name: nginx\n  newTag: "
        "'1.0'\n"
        "patches:\n- path: p.yaml\n");
  Write("app/a.yaml", CM("a"));
  Write("shared/kustomization.yaml",
        "kind: Component\napiVersion: kustomize.config.k8s.io/v1alpha1\n");
  auto [action, err] = Run(R"({
    "targetNamespace": "apps", "namePrefix": "",
    "patches": [{"patch": "p1"}, {"patch": "p2", "target": {"kind": "Deployment", "name": "web"}}],
    "components": ["../shared", "../missing"],
    "patchesStrategicMerge": [{"kind": "X", "metadata": {"name": "y"}}],
    "patchesJson6902": [{"patch": [{"op": "replace", "path": "/a", "value": false}, {"op": "move", "path": "/b", "from": "/c"}],
                         "target": {"kind": "Service", "name": "s"}}],
    "images": [{"name": "a", "newTag": "9"}, {"name": "b", "newName": "mirror/b"}, {"name": "nginx", "newName": "mirror/nginx"}]
  })");
  ASSERT_FALSE(err) << err.text();
  Json rec = ReadRecord("app/kustomization.yaml");
  EXPECT_EQ(rec["namespace"], "apps");
  EXPECT_FALSE(rec.contains("namePrefix"));  // replaced by the empty value
  EXPECT_EQ(rec["patches"], Json::parse(R"([{"path":"p.yaml"},{"patch":"p1"},
      {"patch":"p2","target":{"kind":"Deployment","name":"web"}}])"));
  // ../missing does not exist but stays listed, because the spec does not set
  // ignoreMissingComponents.
  EXPECT_EQ(rec["components"], Json::parse(R"(["../shared","../missing"])"));
  // The object from the spec is stored as its JSON text, since the field is a list of strings in
  // the kustomization record.
  EXPECT_EQ(rec["patchesStrategicMerge"],
            Json::parse(R"(["{\"kind\":\"X\",\"metadata\":{\"name\":\"y\"}}"])"));
  // The operations become one JSON string. The value false has to survive in it, although false
  // counts as empty in other fields.
  EXPECT_EQ(
      rec["patchesJson6902"][0]["patch"],
      R"([{"op":"replace","path":"/a","value":false},{"op":"move","path":"/b","from":"/c"}])");
  EXPECT_EQ(rec["patchesJson6902"][0]["target"], Json::parse(R"({"kind":"Service","name":"s"})"));
  // A match replaces the whole entry at its place, so b loses newTag 1 and nginx loses newTag 1.0.
  // c has no match and stays as it was, and a is new and goes to the end.
  EXPECT_EQ(rec["images"],
            Json::parse(R"([{"name":"b","newName":"mirror/b"},{"name":"c","newTag":"2"},
      {"name":"nginx","newName":"mirror/nginx"},{"name":"a","newTag":"9"}])"));
}

// The only component is skipped, and the resulting empty list is not written, so the key itself is
// absent.
TEST_F(GeneratorTest, MissingComponentsSkippedWhenAsked) {
  Write("app/a.yaml", CM("a"));
  auto [action, err] = Run(R"({"components": ["../missing"], "ignoreMissingComponents": true})");
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(ReadRecord("app/kustomization.yaml").contains("components"));
}

// The GIT:: prefix is recognised in upper case. Unlike the patch failure in the next test, this
// one returns kNone and does not remove the file it created.
TEST_F(GeneratorTest, NonLocalComponentFailsWithoutCleanup) {
  Write("app/a.yaml", CM("a"));
  auto [action, err] = Run(R"({"components": ["GIT::https://example.invalid/repo"]})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "component path 'GIT::https://example.invalid/repo' must be local and relative");
  EXPECT_EQ(action, Action::kNone);
  EXPECT_TRUE(fs::exists(root_ / "app/kustomization.yaml"));  // left in place
}

// The error names the index of the first bad entry, here 0; the valid second patch does not help.
TEST_F(GeneratorTest, PatchThatIsNotAnObjectFails) {
  Write("app/a.yaml", CM("a"));
  auto [action, err] = Run(R"({"patches": ["text", {"patch": "ok"}]})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "unable to get patches: unable to convert patch 0 to map[string]interface{} <nil>");
  // The created file was removed again.
  EXPECT_FALSE(fs::exists(root_ / "app/kustomization.yaml"));
  // The action still reports the creation, though the file is gone by now, so callers cannot take
  // kCreated to mean that the file exists.
  EXPECT_EQ(action, Action::kCreated);
}

// Spec fields are strict about type. A number is refused here, whereas a number in a text field of
// kustomization.yaml is turned into text.
TEST_F(GeneratorTest, WrongTypeOfTargetNamespace) {
  Write("app/a.yaml", CM("a"));
  auto [action, err] = Run(R"({"targetNamespace": 5})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            ".spec.targetNamespace accessor error: 5 is of the type int64, expected string <nil>");
}

// The backup names another resource than the current file, so the final content shows which of the
// two was kept. The number 5 is not an image and makes the run fail; the backup is then moved back
// over the file and no longer exists under its own name.
TEST_F(GeneratorTest, BackupIsRestoredOnFailure) {
  Write("app/kustomization.yaml", "resources: [a.yaml]\n");
  Write("app/kustomization.yaml.original", "resources: [orig.yaml]\n");
  auto [action, err] = Run(R"({"images": [5]})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("unable to get images: ", 0), 0u) << err.text();
  EXPECT_EQ(Read("app/kustomization.yaml"), "resources: [orig.yaml]\n");
  EXPECT_FALSE(fs::exists(root_ / "app/kustomization.yaml.original"));
}

// The hook receives the path of the file and the action known so far. Its error stops the run and
// is returned behind a fixed prefix.
TEST_F(GeneratorTest, HooksRunBeforeTheWrite) {
  Write("app/a.yaml", CM("a"));
  Json obj = Json::parse(R"({"spec":{}})");
  Generator g = Generator::NewGenerator(root_.string(), obj);
  std::string seen;
  auto [action, err] = g.WriteFile((root_ / "app").string(),
                                   {[&](const std::string&, const std::string& f, Action a) {
                                     seen = f + " " + std::string(ActionText(a));
                                     return Error::New("disk full");
                                   }});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "failed to save original kustomization.yaml: disk full");
  EXPECT_EQ(seen, (root_ / "app/kustomization.yaml").string() + " created");
}

// The generator's root is app, and the directory to process is a sibling of root_, so it lies
// outside and the walk is refused.
TEST_F(GeneratorTest, DirectoryOutsideTheRootFailsTheWalk) {
  const fs::path outside = root_.parent_path() / (root_.filename().string() + "-out");
  fs::create_directories(outside);
  std::ofstream(outside / "kustomization.yaml") << "resources: []\n";
  Generator g = Generator::NewGenerator((root_ / "app").string(), Json::parse(R"({"spec":{}})"));
  auto [action, err] = g.WriteFile(outside.string());
  // TearDown does not cover this directory, and a failing ASSERT would leave the test early, so it
  // is removed before the checks.
  fs::remove_all(outside);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("fs-security-constraint walk " + outside.string() + ": ", 0), 0u)
      << err.text();
}

TEST_F(GeneratorTest, FilterDropsIgnoredEntries) {
  Write("app/kustomization.yaml",
        "resources: [a.yaml, skip.yaml, https://example.invalid/x.yaml]\n");
  Write("app/a.yaml", CM("a"));
  Write("app/skip.yaml", CM("s"));
  Write("app/.sourceignore", "skip.yaml\n");
  Generator g = Generator::NewGenerator(root_.string(), Json::parse(R"({"spec":{}})"));
  g.set_filter(true);
  auto [action, err] = g.WriteFile((root_ / "app").string());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadRecord("app/kustomization.yaml")["resources"],
            Json::parse(R"(["a.yaml","https://example.invalid/x.yaml"])"));
  // A missing entry ends the filtering.
  Write("app/kustomization.yaml", "resources: [gone.yaml]\n");
  // The same generator is used again, so the filter is still on. gone.yaml is not on disk, and
  // that is an error, not a reason to drop the entry.
  auto [a2, e2] = g.WriteFile((root_ / "app").string());
  ASSERT_TRUE(e2);
  EXPECT_NE(e2.text().find("no such file or directory"), std::string::npos) << e2.text();
}

// The sub directory is rewritten first, which turns its boolean label value into the text "true".
// The run on app then lists a.yaml and sub, and the build has to give both objects in that order.
TEST_F(GeneratorTest, GeneratedFileBuilds) {
  Write("app/a.yaml", CM("a"));
  Write("app/sub/kustomization.yaml", "resources: [b.yaml]\ncommonLabels:\n  enabled: true\n");
  Write("app/sub/b.yaml", CM("b"));
  Generator sub = Generator::NewGenerator(root_.string(), Json::parse(R"({"spec":{}})"));
  ASSERT_FALSE(sub.WriteFile((root_ / "app/sub").string()).second);
  auto [action, err] = Run(R"({"namePrefix": "p-", "images": [{"name": "x", "newTag": "1"}]})");
  ASSERT_FALSE(err) << err.text();
  auto built = SecureBuild(platform::core::Context::Background(), root_.string(),
                           (root_ / "app").string(), false);
  ASSERT_TRUE(built.ok()) << built.error().text();
  ASSERT_EQ(built->items().size(), 2u);
  EXPECT_EQ(built->items()[0].object["metadata"]["name"], "p-a");
  EXPECT_EQ(built->items()[1].object["metadata"]["labels"]["enabled"], "true");
}

// The rewritten file builds to what the file as written builds to, or,
// with overlay settings of the object, to what `equivalent` builds to.
TEST_F(GeneratorTest, RewriteKeepsWhatTheEngineBuilds) {
  // Without an equivalent, the kustomization itself is built before the rewrite and serves as the
  // reference.
  struct Case {
    std::string name, kustomization, spec = "{}", equivalent = "";
  };
  const std::string label_all = "- op: add\n  path: /metadata/labels\n  value: {patched: \"yes\"}";
  // The first case loses its Secret type if the field is not in the record, and the second selects
  // nothing special if the empty target is dropped. In the third the later keys win, leaving
  // b.yaml with prefix y-. The last one gives the empty target through the spec instead of the
  // file.
  const std::vector<Case> cases = {
      {"secret_type",
       "resources: [a.yaml]\nsecretGenerator:\n- name: tls\n  type: kubernetes.io/tls\n  literals: "
       "[tls.crt=c, "
       "tls.key=k]\n"},
      {"empty_target_selects_all",
       "resources: [a.yaml, b.yaml]\npatches:\n- target: {}\n  patch: |-\n    - op: add\n"
       "      path: /metadata/labels\n      value: {patched: \"yes\"}\n"},
      {"duplicate_keys_last_wins",
       "resources: [a.yaml]\nnamePrefix: x-\nresources: [b.yaml]\nnamePrefix: y-\n"},
      {"object_patch_empty_target", "resources: [a.yaml, b.yaml]\n",
       Json{{"patches", {{{"patch", label_all}, {"target", Json::object()}}}}}.dump(),
       "resources: [a.yaml, b.yaml]\npatches:\n- target: {}\n  patch: " + Json(label_all).dump() +
           "\n"},
  };
  const Context bg = Context::Background();
  for (const auto& c : cases) {
    // Starting from an empty directory keeps one case's rewritten file from reaching the next.
    fs::remove_all(root_ / "app");
    Write("app/a.yaml", CM("a"));
    Write("app/b.yaml", CM("b"));
    // The reference has to be built before the generator runs, since both builds use the same
    // path. The file is then put back to the case's own text for the rewrite.
    Write("app/kustomization.yaml", c.equivalent.empty() ? c.kustomization : c.equivalent);
    auto original = SecureBuild(bg, root_.string(), (root_ / "app").string(), false);
    ASSERT_TRUE(original.ok()) << c.name << ": " << original.error().text();
    Write("app/kustomization.yaml", c.kustomization);
    auto [action, err] = Run(c.spec);
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    auto rewritten = SecureBuild(bg, root_.string(), (root_ / "app").string(), false);
    ASSERT_TRUE(rewritten.ok()) << c.name << ": " << rewritten.error().text();
    EXPECT_EQ(rewritten->AsYaml(), original->AsYaml()) << c.name << ", rewritten as:\n"
                                                       << Read("app/kustomization.yaml");
  }
}

// Scalars the engine reads as text pass the manifest check.
TEST_F(GeneratorTest, ScalarNamesAndKindsAreText) {
  Write("app/a.yaml", "apiVersion: v1\nkind: 2024\nmetadata:\n  name: 2024\n");
  auto [action, err] = Run("{}");
  ASSERT_FALSE(err) << err.text();
  auto built = SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), false);
  ASSERT_TRUE(built.ok()) << built.error().text();
  ASSERT_EQ(built->items().size(), 1u);
  EXPECT_EQ(built->items()[0].raw, "apiVersion: v1\nkind: 2024\nmetadata:\n  name: 2024\n");
  for (const char* bad : {"name: [x]", "name: ''", "name:"}) {
    EXPECT_TRUE(ValidateManifest(std::string("kind: K\nmetadata:\n  ") + bad + "\n")) << bad;
  }
}

TEST(IsLocalRelativePath, Table) {
  struct C {
    const char* path;
    bool want;
  };
  for (const C& c :
       {C{"../shared", true}, C{"comp", true}, C{"/abs/comp", false}, C{"FILE:///abs", false},
        C{"file://rel", true}, C{"GIT::x", false}, C{"git::x", false}, C{"gh:", true},
        C{"gh:x", false}, C{"HTTPS://h/x", false}, C{"git@host:repo", false},
        C{"github.com/org/repo", false}, C{"github.com:org/repo", false}, C{"ssh://h/r", false}}) {
    EXPECT_EQ(IsLocalRelativePath(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace pkg::kustomize
