// Server-side apply and Update tracking over Kubernetes' own fully populated
// fixtures: every field of every covered kind goes through the schema walk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "devcluster/merge/apply.h"
#include "devcluster/merge/roundtrip.h"

namespace devcluster::merge {
namespace {

// The file name only labels failures. The kind is a pointer that the apply test checks for null
// before use.
struct Fixture {
  std::string file;
  const schema::KindInfo* kind;
  Json obj;
};

// File names are split from the right because a group may contain dots itself: the stem
// "networking.k8s.io.v1.Ingress" gives kind "Ingress", version "v1" and group "networking.k8s.io".
std::vector<Fixture> LoadFixtures() {
  std::vector<Fixture> out;
  // The directory is found from this source file's path, not from the working directory.
  auto dir = std::filesystem::path(__FILE__).parent_path() / "testdata" / "roundtrip";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string stem = entry.path().stem().string();
    auto kind_dot = stem.rfind('.');
    auto version_dot = stem.rfind('.', kind_dot - 1);
    std::string group = stem.substr(0, version_dot);
    // The core API group is the empty string, which a file name cannot show.
    if (group == "core") group = "";
    schema::GroupVersionKind gvk{group, stem.substr(version_dot + 1, kind_dot - version_dot - 1),
                                 stem.substr(kind_dot + 1)};
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    Json obj = Json::parse(ss.str());
    // Ownership stored in a fixture is dropped, so the tests see only the entries their own calls
    // make.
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
    o.api_version = f.kind->gvk.ApiVersion();
    o.now = "T1";
    o.status_subresource = f.kind->has_status;
    auto created = ServerSideApply(f.kind->type, nullptr, f.obj, o);
    ASSERT_TRUE(created.ok()) << f.file << ": " << created.error().text();
    // The clock moves between the two applies, so the second must count as unchanged even though
    // its timestamp would differ.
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
  // The count keeps the test from passing on an empty directory; adding or removing a fixture
  // means changing it.
  EXPECT_EQ(applied, 19);
}

TEST(Fixtures, UpdateTrackingOwnsWhatChanged) {
  for (const Fixture& f : LoadFixtures()) {
    UpdateOptions o;
    o.manager = "creator";
    o.api_version = f.kind->gvk.ApiVersion();
    o.now = "T1";
    o.status_subresource = f.kind->has_status;
    Json created = TrackUpdate(f.kind->type, nullptr, f.obj, o);
    ASSERT_TRUE(created["metadata"].contains("managedFields")) << f.file;
    // An identical write by someone else records nothing for them.
    o.manager = "other";
    o.now = "T2";
    // The stored object is passed as both old and new, so nothing differs and "other" must gain no
    // entry.
    Json same = TrackUpdate(f.kind->type, &created, created, o);
    EXPECT_EQ(same["metadata"]["managedFields"], created["metadata"]["managedFields"]) << f.file;
    EXPECT_TRUE(EqualIgnoringManagedFieldsTimes(same, created)) << f.file;
  }
}

}  // namespace
}  // namespace devcluster::merge
