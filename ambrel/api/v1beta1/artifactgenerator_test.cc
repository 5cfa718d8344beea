/*
 * Pins down the digest format of the observed sources, the kind's small queries and its JSON form.
 * The digest is compared with a fixed value, so a change to the entry text, the order or the
 * separator shows up as a failure. The JSON test parses an object and writes it back, then
 * compares spec and status with the input.
 */
#include "ambrel/api/v1beta1/artifactgenerator.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace ambrel::api::v1beta1 {
namespace {

TEST(HashObservedSources, KnownVectorOrderAndOriginRevision) {
  // Members are digest, revision, origin revision, url, so the empty third value is the origin
  // revision that the test sets later.
  std::map<std::string, ObservedSource> s = {
      {"git", {"sha256:aaa", "main@sha1:123", "", "http://x/y.tar.gz"}},
      {"cfg", {"sha256:bbb", "v1@sha256:ccc", "", "http://h/b.tar.gz"}}};
  const std::string want =
      "sha256:fc9dffddb6ccf179012906048a1abb1544d919a9312966de007efc204cb28d25";
  EXPECT_EQ(HashObservedSources(s), want);
  s["git"].origin_revision = "other";
  EXPECT_EQ(HashObservedSources(s), want) << "origin revision is not part of the digest";
  s["git"].url = "http://x/z.tar.gz";
  EXPECT_NE(HashObservedSources(s), want);
  EXPECT_EQ(HashObservedSources({}),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ArtifactGenerator, IsDisabledAndInventory) {
  struct Case {
    std::string value;
    bool disabled;
  } cases[] = {{"disabled", true}, {"Disabled", true}, {"DISABLED", true},
               {"false", false},   {"true", false},    {"", false}};
  for (const auto& c : cases) {
    ArtifactGenerator g;
    g.metadata.annotations[kReconcileAnnotation] = c.value;
    EXPECT_EQ(g.IsDisabled(), c.disabled) << c.value;
  }
  ArtifactGenerator g;
  // Declared as name, namespace, digest, filename; the lookups below leave the filename out.
  g.status.inventory = {{"app", "ns", "sha256:1", "1.tar.gz"}};
  EXPECT_TRUE(g.HasArtifactInInventory("app", "ns", "sha256:1"));
  EXPECT_FALSE(g.HasArtifactInInventory("app", "ns", "sha256:2"));
  EXPECT_EQ(g.GetRequeueAfter(), std::chrono::hours(1));
}

TEST(ArtifactGenerator, JSONRoundTrip) {
  ArtifactGenerator g;
  auto j = platform::json::Json::parse(R"({
    "apiVersion": "source.extensions.quarvel/v1beta1", "kind": "ArtifactGenerator",
    "metadata": {"name": "gen", "namespace": "ns"},
    "spec": {"sources": [{"alias": "git", "name": "repo", "kind": "GitRepository"}],
             "artifacts": [{"name": "app", "revision": "@git",
                            "copy": [{"from": "@git/**", "to": "@artifact/", "exclude": ["*.md"],
                                      "strategy": "Merge"}]}]},
    "status": {"lastHandledReconcileAt": "now", "observedSourcesDigest": "sha256:x",
               "inventory": [{"name": "app", "namespace": "ns", "digest": "d", "filename": "1.tar.gz"}]}
  })");
  ASSERT_TRUE(g.FromJson(j).ok());
  EXPECT_EQ(g.spec.artifacts[0].copy[0].exclude, std::vector<std::string>{"*.md"});
  EXPECT_EQ(g.status.GetLastHandledReconcileRequest(), "now");
  auto back = g.ToJson();
  // Equality also shows that unset optional fields are left out when writing: the input has no
  // source namespace and no originRevision, and an empty string for either would make the two
  // differ.
  EXPECT_EQ(back["spec"], j["spec"]);
  EXPECT_EQ(back["status"], j["status"]);
}

}  // namespace
}  // namespace ambrel::api::v1beta1
