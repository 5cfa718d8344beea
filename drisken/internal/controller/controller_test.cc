/*
 * Checks the controller's decisions in process, with no cluster or registry: whether a scan is
 * due, which tags survive exclusion and lead the sorted list, what the Ready message says, and
 * which repository updates count. The scan cases run shouldScan over a map-backed database that
 * holds tags for one image name, and compare both the verdict and its reason. The remaining tests
 * call free functions, or the predicate, on hand-built objects. Table cases carry a name that is
 * printed on failure.
 */
#include <gtest/gtest.h>

#include <map>

#include "drisken/internal/controller/reconciler.h"
#include "drisken/internal/controller/setup.h"

namespace drisken::controller {
namespace {

namespace v1 = drisken::api::v1;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A name with no entry reads as an empty list instead of an error, because operator[] inserts one;
// the case with nothing stored depends on that.
class MemoryDatabase : public database::Database {
 public:
  Result<std::vector<std::string>> Tags(const std::string& name) override { return lists[name]; }
  Result<std::string> SetTags(const std::string& name,
                              const std::vector<std::string>& tags) override {
    lists[name] = tags;
    return database::Revision(database::EncodeTags(tags));
  }
  std::map<std::string, std::vector<std::string>> lists;
};

TEST(ImageRepositoryReconciler, ShouldScan) {
  const platform::core::Time now = platform::core::Now();
  // Builds a repository whose recorded image and exclusions agree with its spec, so a case changes
  // just what it tests. The spec sets no exclusion list, so the recorded pattern must equal what
  // GetExclusionList yields for an unset one.
  auto scanned = [&](platform::core::Duration ago) {
    v1::ImageRepository r;
    r.spec.image = "127.0.0.1:5000/team/app";
    r.spec.interval = std::chrono::minutes(5);
    r.status.canonical_image_name = "127.0.0.1:5000/team/app";
    r.status.observed_exclusion_list = {"^.*\\.sig$"};
    r.status.last_scan_result = v1::ScanResult{"1", 1, now - ago, {}};
    return r;
  };
  struct Case {
    const char* name;
    v1::ImageRepository repo;
    bool scan;
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back({"half a second left", scanned(std::chrono::minutes(5) - milliseconds(500)), true,
                   "triggered by interval"});
  cases.push_back({"1.5 s left", scanned(std::chrono::minutes(5) - milliseconds(1500)), false, ""});
  {
    auto r = scanned(seconds(1));
    r.status.last_scan_result.reset();
    cases.push_back({"never scanned", r, true, "first scan"});
  }
  {
    auto r = scanned(seconds(1));
    r.metadata.annotations["reconcile.quarvel/requestedAt"] = "t2";
    r.status.reconcile_request.last_handled_reconcile_at = "t1";
    cases.push_back({"new request", r, true, "reconcile requested"});
  }
  {
    auto r = scanned(seconds(1));
    r.spec.image = "127.0.0.1:5000/team/other";
    cases.push_back({"new image", r, true, "new image name"});
  }
  {
    auto r = scanned(seconds(1));
    r.spec.exclusion_list = {"b", "a"};
    r.status.observed_exclusion_list = {"a", "b"};
    cases.push_back({"same patterns reordered", r, false, ""});
    // Same length as the recorded {a, b}, yet unequal once sorted, so neither comparing sizes nor
    // looking up the spec's entries would be enough.
    r.spec.exclusion_list = {"a", "a"};
    cases.push_back({"repeated pattern is a change", r, true, "updated exclusion list"});
  }
  {
    auto r = scanned(seconds(1));
    // Recorded and wanted names are changed together, so the new-image check stays quiet and the
    // empty stored list is what decides.
    r.status.canonical_image_name = "127.0.0.1:5000/team/empty";
    r.spec.image = "127.0.0.1:5000/team/empty";
    cases.push_back({"nothing stored", r, true, "no tags in database"});
  }
  MemoryDatabase db;
  db.lists["127.0.0.1:5000/team/app"] = {"1.0.0"};
  ImageRepositoryReconciler rec;
  rec.Database = &db;
  for (const auto& c : cases) {
    auto d = rec.shouldScan(c.repo, now);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().text();
    EXPECT_EQ(d->scan, c.scan) << c.name;
    EXPECT_EQ(d->reason, c.reason) << c.name;
  }
  auto d = rec.shouldScan(scanned(std::chrono::minutes(5) - milliseconds(1500)), now);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->delay, milliseconds(1500));
}

TEST(ImageRepositoryReconciler, FilterAndSort) {
  // Patterns match anywhere unless anchored: ^dev- drops dev-2 but keeps xdev-, where dev- is not
  // at the start.
  auto kept = filterOutTags({"v1", "v1.sig", "dev-2", "xdev-"}, {"^.*\\.sig$", "^dev-"});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, (std::vector<std::string>{"v1", "xdev-"}));
  auto bad = filterOutTags({"a"}, {"ok", "("});
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix, which leaves the regex library's own wording
  // unchecked.
  EXPECT_EQ(bad.error().text().rfind("failed to compile regex (: ", 0), 0u);

  std::vector<std::string> tags;
  // Byte order puts a, then B, then the digits 9 down to 2, which makes ten; 11, 10, 1 and 0 fall
  // outside.
  for (int i = 0; i < 12; ++i) tags.push_back(std::to_string(i));
  tags.push_back("B");
  tags.push_back("a");
  auto latest = sortTagsAndGetLatestTags(tags);
  EXPECT_EQ(tags.front(), "a");
  EXPECT_EQ(tags[1], "B");
  ASSERT_EQ(latest.size(), 10u);
  EXPECT_EQ(latest[2], "9");
  std::vector<std::string> none;
  EXPECT_TRUE(sortTagsAndGetLatestTags(none).empty());
}

TEST(ImagePolicyReconciler, ReadyMessage) {
  v1::ImagePolicy p;
  p.status.latest_ref = v1::ImageRef{"reg/app", "1.2.4", ""};
  EXPECT_EQ(composeImagePolicyReadyMessage(p), "Latest image tag for reg/app resolved to 1.2.4");
  p.status.observed_previous_ref = v1::ImageRef{"reg/app", "1.2.3", "sha256:ab"};
  p.status.latest_ref->digest = "sha256:cd";
  EXPECT_EQ(composeImagePolicyReadyMessage(p),
            "Latest image tag for reg/app resolved to 1.2.4 with digest sha256:cd (previously "
            "reg/app:1.2.3@sha256:ab)");
  // With equal references there is nothing to call previous, so the bracketed part disappears.
  p.status.observed_previous_ref = p.status.latest_ref;
  EXPECT_EQ(composeImagePolicyReadyMessage(p),
            "Latest image tag for reg/app resolved to 1.2.4 with digest sha256:cd");
}

TEST(Setup, IndexAndRepositoryFilter) {
  using platform::kube::Json;
  EXPECT_EQ(IndexImageRepository(Json::parse(
                R"({"metadata":{"namespace":"a"},"spec":{"imageRepositoryRef":{"name":"r"}}})")),
            std::vector<std::string>{"a/r"});
  EXPECT_EQ(
      IndexImageRepository(Json::parse(
          R"({"metadata":{"namespace":"a"},"spec":{"imageRepositoryRef":{"name":"r","namespace":"b"}}})")),
      std::vector<std::string>{"b/r"});

  // A null revision leaves lastScanResult out altogether, as before a first scan.
  auto repo = [](const char* revision, const char* name) {
    Json j = {{"metadata", {{"name", "r"}}}, {"status", {{"canonicalImageName", name}}}};
    if (revision) j["status"]["lastScanResult"] = {{"revision", revision}};
    return std::make_shared<const Json>(j);
  };
  struct Case {
    const char* name;
    platform::kube::cache::ObjectPtr before, after;
    bool pass;
  };
  // Stored tags are looked up by canonical name, so a rename counts as a change even when the
  // revision stays the same.
  const Case cases[] = {
      {"no scan yet", repo(nullptr, "x"), repo(nullptr, "x"), false},
      {"first scan", repo(nullptr, "x"), repo("1", "x"), true},
      {"same revision", repo("1", "x"), repo("1", "x"), false},
      {"new revision", repo("1", "x"), repo("2", "x"), true},
      {"new image name, same tags", repo("1", "x"), repo("1", "y"), true},
      {"missing object", nullptr, repo("1", "x"), false},
  };
  ImageRepositoryPredicate pred;
  for (const auto& c : cases) {
    platform::kube::cache::UpdateEvent e;
    e.object_old = c.before;
    e.object_new = c.after;
    EXPECT_EQ(pred.Update(e), c.pass) << c.name;
  }
}

}  // namespace
}  // namespace drisken::controller
