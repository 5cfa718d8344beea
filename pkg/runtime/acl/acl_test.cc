/*
 * Runs the access decision against a fake cluster holding two labelled Namespaces, team-b and
 * team-c. Table cases compare the exact refusal text, with empty text meaning granted, and check
 * that each error there is recognised as a refusal. A last call covers the opposite: an error that
 * must not count as one.
 */
#include "pkg/runtime/acl/acl.h"

#include <gtest/gtest.h>

#include "platform/kube/testing/fake_client.h"

namespace pkg::runtime::acl {
namespace {

using pkg::apis::acl::AccessFrom;
using platform::kube::Json;
using platform::kube::RESTMapping;

Json Namespace(const std::string& name, Json labels) {
  return Json{{"apiVersion", "v1"},
              {"kind", "Namespace"},
              {"metadata", {{"name", name}, {"labels", labels}}}};
}

TEST(Authorization, HasAccessToRef) {
  platform::kube::testing::FakeClient client(
      {RESTMapping{{"", "v1", "namespaces"}, {"", "v1", "Namespace"}, false}});
  ASSERT_FALSE(client.Seed(Namespace("team-b", {{"team", "b"}})));
  ASSERT_FALSE(client.Seed(Namespace("team-c", {{"team", "c"}})));
  // Two selectors with one label each, so team=a or team=b is enough; a single selector with both
  // labels would ask for both at once.
  const AccessFrom a_or_b{{{{{"team", "a"}}}, {{{"team", "b"}}}}};
  // One selector without labels, which matches any Namespace. The empty list below it holds no
  // selector at all and so matches none.
  const AccessFrom everyone{{{}}};
  const AccessFrom nobody{};
  struct Case {
    const char* name;
    std::string referrer;
    std::string ns;
    const AccessFrom* from;
    std::string want;  // empty: granted
  };
  const Case cases[] = {
      {"same namespace", "apps", "apps", nullptr, ""},
      {"empty reference namespace", "apps", "", nullptr, ""},
      // "missing" has no Namespace object: the refusal comes before any read.
      {"no accessFrom", "missing", "repos", nullptr,
       "'repos/r' can't be accessed due to missing ACL labels on 'accessFrom'"},
      {"empty selector grants all", "team-c", "repos", &everyone, ""},
      {"second selector grants", "team-b", "repos", &a_or_b, ""},
      {"mismatch", "team-c", "repos", &a_or_b,
       "'repos/r' can't be accessed due to ACL labels mismatch on namespace 'team-c'"},
      {"empty list", "team-b", "repos", &nobody,
       "'repos/r' can't be accessed due to ACL labels mismatch on namespace 'team-b'"},
  };
  Authorization auth(client);
  for (const auto& c : cases) {
    auto err =
        auth.HasAccessToRef(platform::core::Context::Background(), c.referrer, c.ns, "r", c.from);
    // An empty error converts to false, so a granted case compares "" with "".
    EXPECT_EQ(err ? err.text() : "", c.want) << c.name;
    if (err) {
      EXPECT_TRUE(IsAccessDenied(err)) << c.name;
    }
  }
  // A failed Namespace read is not a refusal.
  auto err = auth.HasAccessToRef(platform::core::Context::Background(), "missing", "repos", "r",
                                 &everyone);
  ASSERT_TRUE(err);
  EXPECT_FALSE(IsAccessDenied(err));
}

}  // namespace
}  // namespace pkg::runtime::acl
