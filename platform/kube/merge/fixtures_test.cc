// Server-side apply and Update tracking over Kubernetes' own fully populated
// fixtures: every field of every covered kind goes through the schema walk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/kube/merge/apply.h"
#include "platform/kube/merge/roundtrip.h"
#include "platform/kube/merge/strategic.h"

namespace platform::kube::merge {
namespace {

struct Fixture {
  std::string file;
  const schema::KindInfo* kind;
  Json obj;
};

std::vector<Fixture> LoadFixtures() {
  std::vector<Fixture> out;
  auto dir = std::filesystem::path(QV_SOURCE_DIR) / "platform/kube/merge/testdata/roundtrip";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string stem = entry.path().stem().string();
    auto kind_dot = stem.rfind('.');
    auto version_dot = stem.rfind('.', kind_dot - 1);
    std::string group = stem.substr(0, version_dot);
    if (group == "core") group = "";
    schema::GroupVersionKind gvk{group, stem.substr(version_dot + 1, kind_dot - version_dot - 1),
                                 stem.substr(kind_dot + 1)};
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    Json obj = Json::parse(ss.str());
    obj["metadata"].erase("managedFields");
    out.push_back({entry.path().filename().string(), schema::FindBuiltinKind(gvk), std::move(obj)});
  }
  return out;
}

TEST(Fixtures, ApplyTwiceIsANoOp) {
  int applied = 0;
  for (const Fixture& f : LoadFixtures()) {
    ASSERT_NE(f.kind, nullptr) << f.file;
    ApplyOptions o;
    o.manager = "m";
    o.api_version = f.kind->gvk.APIVersion();
    o.now = "T1";
    o.status_subresource = f.kind->has_status;
    auto created = ServerSideApply(f.kind->type, nullptr, f.obj, o);
    ASSERT_TRUE(created.ok()) << f.file << ": " << created.error().text();
    o.now = "T2";
    auto again = ServerSideApply(f.kind->type, &created->object, f.obj, o);
    ASSERT_TRUE(again.ok()) << f.file << ": " << again.error().text();
    EXPECT_FALSE(again->changed) << f.file;

    // The recorded set decodes and encodes to itself.
    const Json& mf = created->object["metadata"]["managedFields"];
    auto decoded = DecodeManagedFields(mf);
    ASSERT_TRUE(decoded.ok()) << f.file << ": " << decoded.error().text();
    EXPECT_EQ(EncodeManagedFields(*decoded), mf) << f.file;
    ++applied;
  }
  EXPECT_EQ(applied, 19);
}

TEST(Fixtures, UpdateTrackingOwnsWhatChanged) {
  for (const Fixture& f : LoadFixtures()) {
    UpdateOptions o;
    o.manager = "creator";
    o.api_version = f.kind->gvk.APIVersion();
    o.now = "T1";
    o.status_subresource = f.kind->has_status;
    Json created = TrackUpdate(f.kind->type, nullptr, f.obj, o);
    ASSERT_TRUE(created["metadata"].contains("managedFields")) << f.file;
    // An identical write by someone else records nothing for them.
    o.manager = "other";
    o.now = "T2";
    Json same = TrackUpdate(f.kind->type, &created, created, o);
    EXPECT_EQ(same["metadata"]["managedFields"], created["metadata"]["managedFields"]) << f.file;
    EXPECT_TRUE(EqualIgnoringManagedFieldsTimes(same, created)) << f.file;
  }
}

}  // namespace
}  // namespace platform::kube::merge

namespace platform::kube::merge {
namespace {

// An applier that stops applying everything it applied removes all of it;
// fields shared with another applier stay.
TEST(Fixtures, RemovalOfEverythingApplied) {
  for (const Fixture& f : LoadFixtures()) {
    ApplyOptions o;
    o.manager = "a";
    o.api_version = f.kind->gvk.APIVersion();
    o.now = "T1";
    o.status_subresource = f.kind->has_status;
    auto full = ServerSideApply(f.kind->type, nullptr, f.obj, o);
    ASSERT_TRUE(full.ok()) << f.file << ": " << full.error().text();

    Json minimal = {{"apiVersion", f.obj["apiVersion"]},
                    {"kind", f.obj["kind"]},
                    {"metadata", {{"name", f.obj["metadata"]["name"]}}}};
    o.now = "T2";
    auto emptied = ServerSideApply(f.kind->type, &full->object, minimal, o);
    ASSERT_TRUE(emptied.ok()) << f.file << ": " << emptied.error().text();
    Json expected = f.obj;
    for (auto it = f.obj.begin(); it != f.obj.end(); ++it) {
      // Status sent to the main resource was never stored.
      if (it.key() != "apiVersion" && it.key() != "kind" && it.key() != "metadata") {
        expected.erase(it.key());
      }
    }
    // What stays is what no entry records (name, uid, resourceVersion, ...).
    Json& md = expected["metadata"];
    for (const char* k : {"generateName", "labels", "annotations", "ownerReferences", "finalizers",
                          "deletionTimestamp", "deletionGracePeriodSeconds"}) {
      md.erase(k);
    }
    Json got = emptied->object;
    got["metadata"].erase("managedFields");
    EXPECT_EQ(got, expected) << f.file << "\n" << Json::diff(expected, got).dump();

    // Shared with a second applier: nothing goes.
    ApplyOptions b = o;
    b.manager = "b";
    b.now = "T3";
    auto shared = ServerSideApply(f.kind->type, &full->object, f.obj, b);
    ASSERT_TRUE(shared.ok()) << f.file << ": " << shared.error().text();
    o.now = "T4";
    auto kept = ServerSideApply(f.kind->type, &shared->object, minimal, o);
    ASSERT_TRUE(kept.ok()) << f.file << ": " << kept.error().text();
    Json before = shared->object, after = kept->object;
    before["metadata"].erase("managedFields");
    after["metadata"].erase("managedFields");
    EXPECT_EQ(after, before) << f.file;
  }
}

}  // namespace
}  // namespace platform::kube::merge

namespace platform::kube::merge {
namespace {

Json WithoutNullMembers(Json v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it->is_null()) out[it.key()] = WithoutNullMembers(*it);
    }
    return out;
  }
  if (v.is_array()) {
    for (Json& item : v) item = WithoutNullMembers(item);
  }
  return v;
}

// Patching an object with itself leaves it as it is, except that null
// members of the patch delete their keys; an empty patch changes nothing.
TEST(Fixtures, StrategicPatchWithItself) {
  for (const Fixture& f : LoadFixtures()) {
    auto same = StrategicMergePatch(f.kind->type, f.obj, f.obj);
    ASSERT_TRUE(same.ok()) << f.file << ": " << same.error().text();
    Json want = WithoutNullMembers(f.obj);
    EXPECT_EQ(*same, want) << f.file << "\n" << Json::diff(want, *same).dump();
    auto empty = StrategicMergePatch(f.kind->type, f.obj, Json::object());
    ASSERT_TRUE(empty.ok()) << f.file;
    EXPECT_EQ(*empty, f.obj) << f.file;
  }
}

}  // namespace
}  // namespace platform::kube::merge
