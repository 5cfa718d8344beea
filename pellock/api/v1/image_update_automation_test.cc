/*
 * Checks the text forms of references, the refspec test on git settings, and that an
 * ImageUpdateAutomation keeps its content when it is decoded from JSON, encoded and decoded again.
 * The last test covers an empty status and one malformed policy entry.
 */
#include "pellock/api/v1/image_update_automation.h"

#include <gtest/gtest.h>

namespace pellock::api::v1 {
namespace {

TEST(ImageUpdateAutomationTest, TextForms) {
  struct Case {
    std::string got;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {(ImageRef{"ghcr.io/app", "1.2.3", ""}).String(), "ghcr.io/app:1.2.3"},
           {(ImageRef{"ghcr.io/app", "1.2.3", "sha256:ab"}).String(),
            "ghcr.io/app:1.2.3@sha256:ab"},
           {(CrossNamespaceSourceReference{"", "GitRepository", "repo", ""}).String(),
            "GitRepository/repo"},
           {(CrossNamespaceSourceReference{"", "GitRepository", "repo", "team"}).String(),
            "GitRepository/team/repo"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
  GitSpec git;
  EXPECT_FALSE(git.HasRefspec());
  // A push with only a branch has no refspec, so the answer must depend on the refspec field and
  // not on push being present.
  git.push = PushSpec{"main", "", {}};
  EXPECT_FALSE(git.HasRefspec());
  git.push->refspec = "refs/heads/main:refs/heads/auto";
  EXPECT_TRUE(git.HasRefspec());
}

TEST(ImageUpdateAutomationTest, RoundTripsThroughJson) {
  // Holds optional parts nested several levels deep, an empty option value, and one policy with a
  // digest beside one without, so that a dropped field shows up in the comparisons below.
  Json in = Json::parse(R"({
    "apiVersion": "image.belzin/v1", "kind": "ImageUpdateAutomation",
    "metadata": {"name": "auto", "namespace": "apps", "generation": 3},
    "spec": {
      "sourceRef": {"kind": "GitRepository", "name": "repo"},
      "interval": "5m",
      "git": {
        "checkout": {"ref": {"branch": "main"}},
        "commit": {"author": {"name": "bot", "email": "bot@example.com"},
                   "signingKey": {"secretRef": {"name": "gpg"}},
                   "messageTemplate": "{{ .AutomationObject }}",
                   "messageTemplateValues": {"env": "prod"}},
        "push": {"branch": "auto", "options": {"ci.skip": ""}}
      },
      "policySelector": {"matchLabels": {"app": "web"}},
      "update": {"strategy": "Setters", "path": "./clusters"}
    },
    "status": {
      "lastPushCommit": "0123456789abcdef0123456789abcdef01234567",
      "lastPushTime": "2026-12-18T03:00:00Z",
      "observedPolicies": {"web": {"name": "ghcr.io/web", "tag": "1.0.1"},
                           "db": {"name": "ghcr.io/db", "tag": "2", "digest": "sha256:cd"}},
      "observedSourceRevision": "main@sha1:0123456789abcdef0123456789abcdef01234567",
      "lastHandledReconcileAt": "now"
    }
  })");
  ImageUpdateAutomation obj;
  ASSERT_FALSE(obj.FromJson(in));
  EXPECT_EQ(obj.spec.interval, std::chrono::minutes(5));
  ASSERT_TRUE(obj.spec.git && obj.spec.git->push);
  EXPECT_EQ(obj.spec.git->push->branch, "auto");
  EXPECT_EQ(obj.spec.git->commit.message_template_values.at("env"), "prod");
  EXPECT_EQ(obj.status.observed_policies.at("db").digest, "sha256:cd");
  EXPECT_EQ(obj.status.observed_policies.at("web").String(), "ghcr.io/web:1.0.1");

  Json out = obj.ToJson();
  // The text is not kept verbatim: 5m is decoded to a duration and written back as 5m0s, so the
  // two specs cannot be compared whole as JSON.
  EXPECT_EQ(out["spec"]["interval"], "5m0s");
  EXPECT_EQ(out["spec"]["git"], in["spec"]["git"]);
  EXPECT_EQ(out["spec"]["policySelector"], in["spec"]["policySelector"]);
  EXPECT_EQ(out["status"]["observedPolicies"], in["status"]["observedPolicies"]);
  // suspend is false, its default, so the optional field is left out.
  EXPECT_FALSE(out["spec"].contains("suspend"));

  ImageUpdateAutomation again;
  ASSERT_FALSE(again.FromJson(out));
  // Comparing the structures after a second pass also covers the interval, whose JSON text
  // changed.
  EXPECT_EQ(again.spec, obj.spec);
  EXPECT_EQ(again.status, obj.status);
}

TEST(ImageUpdateAutomationTest, EmptyStatusLeavesOutObservedPolicies) {
  ImageUpdateAutomation obj;
  obj.spec.source_ref = {"", "GitRepository", "repo", ""};
  Json out = obj.ToJson();
  EXPECT_FALSE(out["status"].contains("observedPolicies"));
  EXPECT_FALSE(out["spec"].contains("git"));
  EXPECT_FALSE(out["spec"].contains("update"));

  ImageUpdateAutomation bad;
  Json in = out;
  // name is a number here and the required tag is missing, so decoding the entry must fail and
  // FromJson must report it.
  in["status"]["observedPolicies"] = {{"web", {{"name", 1}}}};
  EXPECT_TRUE(bad.FromJson(in));
}

}  // namespace
}  // namespace pellock::api::v1
