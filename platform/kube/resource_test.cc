/*
 * Tests how paths, query strings and object keys are built and split. The path cases cover the
 * core and group forms, the optional parts and the inputs that must be refused.
 */
#include "platform/kube/resource.h"

#include <gtest/gtest.h>

namespace platform::kube {
namespace {

TEST(ResourceTest, Paths) {
  struct Case {
    std::string name;
    GroupVersionResource gvr;
    std::string ns, obj, sub;
    std::string want;  // "" means an error
  };
  // The refused cases put bad input into the name as well as the namespace, since ResourcePath
  // checks each part on its own. The colon and space cases show the two outcomes of escaping: one
  // is kept, the other becomes "%20".
  std::vector<Case> cases = {
      {"core collection", {"", "v1", "configmaps"}, "", "", "", "/api/v1/configmaps"},
      {"core namespaced object",
       {"", "v1", "configmaps"},
       "ns",
       "a",
       "",
       "/api/v1/namespaces/ns/configmaps/a"},
      {"group status",
       {"source.belzin", "v1", "gitrepositories"},
       "ns",
       "a",
       "status",
       "/apis/source.belzin/v1/namespaces/ns/gitrepositories/a/status"},
      {"name with colon kept",
       {"", "v1", "serviceaccounts"},
       "ns",
       "system:a",
       "",
       "/api/v1/namespaces/ns/serviceaccounts/system:a"},
      {"slash in name refused", {"", "v1", "configmaps"}, "ns", "a/b", "", ""},
      {"dot-dot name refused", {"", "v1", "configmaps"}, "ns", "..", "", ""},
      {"percent refused", {"", "v1", "configmaps"}, "ns", "a%2F", "", ""},
      {"control character refused", {"", "v1", "configmaps"}, "n\ns", "a", "", ""},
      {"namespace traversal refused", {"", "v1", "configmaps"}, "../x", "a", "", ""},
      {"subresource without name refused", {"", "v1", "configmaps"}, "ns", "", "status", ""},
      {"space escaped",
       {"", "v1", "configmaps"},
       "ns",
       "a b",
       "",
       "/api/v1/namespaces/ns/configmaps/a%20b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ResourcePath(c.gvr, c.ns, c.obj, c.sub);
    // An empty want can't clash with a real result, because a successful path starts with "/api".
    if (c.want.empty()) {
      EXPECT_FALSE(p.ok());
    } else {
      // ASSERT leaves the test here, so the next line does not dereference a result that holds an
      // error.
      ASSERT_TRUE(p.ok()) << p.error().text();
      EXPECT_EQ(*p, c.want);
    }
  }
  // The separators inside a value must be escaped, or "=" and "," could be taken for query syntax.
  // Spaces become "%20", not "+", and only the "&" between the pairs stays bare.
  EXPECT_EQ(EncodeQuery({{"labelSelector", "a=b,c in (d)"}, {"limit", "5"}}),
            "?labelSelector=a%3Db%2Cc%20in%20%28d%29&limit=5");
}

// Covers both key forms in both directions. A name without a namespace has no leading slash, and
// splitting it gives an empty first half, as does an API version without a group.
TEST(ResourceTest, Keys) {
  EXPECT_EQ(MakeKey("ns", "a"), "ns/a");
  EXPECT_EQ(MakeKey("", "a"), "a");
  EXPECT_EQ(SplitKey("ns/a"), (std::pair<std::string, std::string>{"ns", "a"}));
  EXPECT_EQ(SplitKey("a"), (std::pair<std::string, std::string>{"", "a"}));
  EXPECT_EQ(SplitAPIVersion("apps/v1"), (std::pair<std::string, std::string>{"apps", "v1"}));
  EXPECT_EQ(SplitAPIVersion("v1"), (std::pair<std::string, std::string>{"", "v1"}));
}

}  // namespace
}  // namespace platform::kube
