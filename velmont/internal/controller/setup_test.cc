/*
 * Checks the index keys, the source update filter and the dependency-ordered requests on
 * hand-built objects, without a manager or a cluster. The objects are JSON documents for the first
 * two and Kustomization values for the last. SetupWithManager is not exercised here, so the wiring
 * of indexes to watches is not covered.
 */
#include "velmont/internal/controller/setup.h"

#include <gtest/gtest.h>

#include "pkg/runtime/conditions/conditions.h"

namespace velmont::internal::controller {
namespace {

namespace cache = platform::kube::cache;
namespace conditions = pkg::runtime::conditions;

// The fixed namespace "apps" is what the expected keys fall back to when a reference names none.
Json K(const std::string& spec) {
  return Json::parse(R"({"metadata":{"name":"app","namespace":"apps"},"spec":)" + spec + "}");
}

TEST(SetupTest, IndexKeys) {
  EXPECT_EQ(
      IndexBySourceKind("GitRepository", K(R"({"sourceRef":{"kind":"GitRepository","name":"r"}})")),
      std::vector<std::string>{"apps/r"});
  EXPECT_EQ(IndexBySourceKind(
                "GitRepository",
                K(R"({"sourceRef":{"kind":"GitRepository","name":"r","namespace":"src"}})")),
            std::vector<std::string>{"src/r"});
  EXPECT_TRUE(IndexBySourceKind("Bucket", K(R"({"sourceRef":{"kind":"GitRepository","name":"r"}})"))
                  .empty());
  // Kinds are compared with their case, so "gitrepository" yields no key.
  EXPECT_TRUE(
      IndexBySourceKind("GitRepository", K(R"({"sourceRef":{"kind":"gitrepository","name":"r"}})"))
          .empty());

  // The Secret "keys" serves both decryption and substitution, so its key is expected twice. The
  // entry of kind "configmap" must appear in neither list.
  Json k = K(R"({"kubeConfig":{"configMapRef":{"name":"cluster"},"secretRef":{"name":"kc"}},
                 "decryption":{"provider":"sops","secretRef":{"name":"keys"}},
                 "postBuild":{"substituteFrom":[{"kind":"Secret","name":"keys"},
                                                {"kind":"ConfigMap","name":"vars"},
                                                {"kind":"configmap","name":"lower"}]}})");
  EXPECT_EQ(IndexConfigMaps(k), (std::vector<std::string>{"apps/cluster", "apps/vars"}));
  EXPECT_EQ(IndexSecrets(k), (std::vector<std::string>{"apps/keys", "apps/kc", "apps/keys"}));
}

TEST(SetupTest, SourceRevisionChangeFilter) {
  auto repo = [](const char* revision, const char* digest) {
    Json j = {{"kind", "GitRepository"}, {"metadata", {{"name", "r"}}}};
    // A null revision leaves status out altogether, which stands for a source that has not
    // published an artifact.
    if (revision) j["status"]["artifact"] = {{"revision", revision}, {"digest", digest}};
    return std::make_shared<const Json>(j);
  };
  struct Case {
    const char* name;
    cache::ObjectPtr old_obj, new_obj;
    bool pass;
  };
  const std::vector<Case> cases = {
      {"first artifact", repo(nullptr, ""), repo("r1", "d1"), true},
      {"new revision", repo("r1", "d1"), repo("r2", "d2"), true},
      {"same revision, other digest", repo("r1", "d1"), repo("r1", "d2"), false},
      {"artifact removed", repo("r1", "d1"), repo(nullptr, ""), false},
      {"not a source", std::make_shared<const Json>(Json{{"kind", "ConfigMap"}}),
       std::make_shared<const Json>(Json{{"kind", "ConfigMap"}}), false},
  };
  SourceRevisionChangePredicate p;
  for (const auto& c : cases) EXPECT_EQ(p.Update({c.old_obj, c.new_obj}), c.pass) << c.name;
  // The predicate overrides only Update, so a create event gets the base class's answer, which is
  // to pass.
  EXPECT_TRUE(p.Create({repo("r1", "d1")}));
}

TEST(SetupTest, RequestsInDependencyOrder) {
  auto k = [](const std::string& name, const std::string& attempted, bool ready,
              std::vector<std::string> deps) {
    Kustomization obj;
    obj.metadata.name = name;
    obj.metadata.namespace_ = "apps";
    obj.status.last_attempted_revision = attempted;
    // Readiness is set through the condition, which is what RequestsForRevision reads, along with
    // the attempted revision.
    conditions::MarkWith(&obj, conditions::kReady, ready ? "True" : "False", "R", "m");
    // The empty second field leaves the dependency's namespace unset, so it resolves to "apps" in
    // the expected requests.
    for (const auto& d : deps) obj.spec.depends_on.push_back({d, "", ""});
    return obj;
  };
  // An error gives an empty list, so a failed sort shows up as a mismatch with the expected names.
  auto names = [](const Result<std::vector<Request>>& r) {
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& req : *r) out.push_back(req.namespace_ + "/" + req.name);
    }
    return out;
  };
  // Ready at the revision: skipped. Not ready or behind: requested, after
  // what they depend on, which is requested even when it uses another source.
  auto got = RequestsForRevision(
      {k("app", "r2", false, {"infra"}), k("done", "r2", true, {}), k("old", "r1", true, {})},
      "r2");
  EXPECT_EQ(names(got), (std::vector<std::string>{"apps/infra", "apps/app", "apps/old"}));

  // Each depends on the other, so no order exists and the result must be an error, not a partial
  // list.
  auto cycle = RequestsForRevision({k("a", "", false, {"b"}), k("b", "", false, {"a"})}, "r2");
  ASSERT_FALSE(cycle.ok());
  EXPECT_NE(cycle.error().text().find("circular dependency detected"), std::string::npos);
}

}  // namespace
}  // namespace velmont::internal::controller
