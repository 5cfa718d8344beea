/*
 * Exercises the source kinds as plain objects and as JSON. The first test calls accessors on
 * objects built in memory and checks the values they give for unset or odd input. The second
 * registers the kinds with a scheme, decodes a GitRepository, encodes it again and then edits a
 * deep copy to see that the source stays put. The last builds an ExternalArtifact in code and
 * checks its header and sections.
 */
#include "tovrin/api/v1/kinds.h"

#include <gtest/gtest.h>

namespace tovrin::api::v1 {
namespace {

using std::chrono::seconds;

TEST(SourceKindsTest, Accessors) {
  GitRepository git;
  EXPECT_EQ(git.GetProvider(), "generic");
  git.spec.provider = "github";
  EXPECT_EQ(git.GetProvider(), "github");

  struct ModeCase {
    std::string mode;
    std::string want;
    bool head, tag;
  };
  // Mode matching is case sensitive: "tag" is not "Tag", so it falls back to "HEAD" and checks the
  // head commit but not the tag.
  for (const auto& c : std::vector<ModeCase>{{"", "HEAD", true, false},
                                             {"tag", "HEAD", true, false},
                                             {"Tag", "Tag", false, true},
                                             {"TagAndHEAD", "TagAndHEAD", true, true}}) {
    GitRepositoryVerification v{c.mode, {"keys"}};
    EXPECT_EQ(v.GetMode(), c.want) << c.mode;
    EXPECT_EQ(v.VerifyHEAD(), c.head) << c.mode;
    EXPECT_EQ(v.VerifyTag(), c.tag) << c.mode;
  }

  GitRepositoryInclude inc{{"other-repo"}, "", ""};
  EXPECT_EQ(inc.GetToPath(), "other-repo");
  inc.to_path = "vendor";
  EXPECT_EQ(inc.GetToPath(), "vendor");

  OCIRepository oci;
  EXPECT_EQ(oci.GetLayerMediaType(), "");
  EXPECT_EQ(oci.GetLayerOperation(), "extract");
  // The selector is present but its operation is empty, which must still give "extract"; the
  // default covers both levels.
  oci.spec.layer_selector = OCILayerSelector{"application/x-tar", ""};
  EXPECT_EQ(oci.GetLayerOperation(), "extract");
  oci.spec.layer_selector->operation = "copy";
  EXPECT_EQ(oci.GetLayerOperation(), "copy");

  HelmRepository helm;
  // An explicit zero interval is treated like no interval: the result is 60 s, not an immediate
  // requeue.
  helm.spec.interval = Duration(0);
  EXPECT_EQ(helm.GetRequeueAfter(), seconds(60));
  EXPECT_EQ(helm.GetTimeout(), seconds(60));

  ExternalArtifact ea;
  // Presence alone decides the pointer: an artifact with every field empty still gives a non-null
  // result.
  ea.status.artifact = pkg::apis::meta::Artifact{};
  EXPECT_EQ(ea.GetRequeueAfter(), seconds(60));
  EXPECT_NE(ea.GetArtifact(), nullptr);
  EXPECT_EQ(ExternalArtifact().GetArtifact(), nullptr);
}

TEST(SourceKindsTest, DecodeThroughSchemeAndRoundTrip) {
  Json j = Json::parse(R"({
    "apiVersion": "source.belzin/v1", "kind": "GitRepository",
    "metadata": {"name": "app", "namespace": "ops-system", "generation": 2},
    "spec": {"url": "https://git.example/app.git", "interval": "1m0s",
             "ref": {"branch": "main"}, "include": [{"repository": {"name": "lib"}}]},
    "status": {"observedGeneration": 2,
               "artifact": {"path": "p", "url": "http://s/p.tar.gz", "revision": "main@sha1:1",
                            "lastUpdateTime": "2024-01-01T00:00:00Z", "digest": "sha256:ab"},
               "includedArtifacts": [null],
               "lastHandledReconcileAt": "now", "futureField": {"x": 1}}})");
  platform::kube::types::Scheme scheme;
  // The same JSON is refused until the kinds are registered, so AddToScheme has to run before
  // Decode.
  EXPECT_FALSE(scheme.Decode(j).ok());
  ASSERT_FALSE(AddToScheme(scheme));
  EXPECT_TRUE(scheme.Recognizes({kGroup, kVersion, "BucketList"}));
  auto obj = scheme.Decode(j);
  ASSERT_TRUE(obj.ok()) << obj.error().text();
  auto* git = dynamic_cast<GitRepository*>(obj->get());
  ASSERT_NE(git, nullptr);
  EXPECT_EQ(git->spec.interval, seconds(60));
  EXPECT_EQ(git->status.reconcile_request.last_handled_reconcile_at, "now");
  ASSERT_EQ(git->status.included_artifacts.size(), 1u);
  // The JSON null keeps its slot as an empty optional instead of being dropped.
  EXPECT_FALSE(git->status.included_artifacts[0].has_value());
  ASSERT_NE(git->GetArtifact(), nullptr);
  EXPECT_EQ(git->GetArtifact()->revision, "main@sha1:1");

  Json out = git->ToJson();
  EXPECT_EQ(out["status"]["includedArtifacts"], Json::parse("[null]"));
  // Keys the records don't know are lost on decoding, so they do not survive a round trip.
  EXPECT_FALSE(out["status"].contains("futureField"));
  EXPECT_EQ(out["spec"]["include"][0], Json::parse(R"({"repository":{"name":"lib"}})"));

  // A deep copy shares nothing with its source.
  auto copy = git->DeepCopyObject();
  auto* g2 = dynamic_cast<GitRepository*>(copy.get());
  g2->spec.include.clear();
  g2->status.artifact->revision = "changed";
  EXPECT_EQ(git->spec.include.size(), 1u);
  EXPECT_EQ(git->GetArtifact()->revision, "main@sha1:1");
}

TEST(SourceKindsTest, ExternalArtifactJson) {
  ExternalArtifact ea;
  ea.metadata.name = "gen";
  ea.metadata.namespace_ = "ns";
  ea.spec.source_ref = pkg::apis::meta::NamespacedObjectKindReference{
      "source.extensions.quarvel/v1beta1", "ArtifactGenerator", "g", "ns"};
  Json j = ea.ToJson();
  EXPECT_EQ(j["apiVersion"], "source.belzin/v1");
  EXPECT_EQ(j["kind"], "ExternalArtifact");
  // The status of this kind is written as {} even when nothing in it is set.
  EXPECT_EQ(j["status"], Json::object());
  EXPECT_EQ(j["spec"]["sourceRef"]["kind"], "ArtifactGenerator");
}

}  // namespace
}  // namespace tovrin::api::v1
