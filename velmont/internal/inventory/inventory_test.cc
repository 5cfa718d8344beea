/*
 * Covers the round trip from change set to inventory entries and back to ordered objects, the
 * pruning comparison, and the parsing of health-check references. Entry builds the input, and
 * Subjects flattens the resulting objects to strings so that content and order are compared in one
 * step.
 */
#include "velmont/internal/inventory/inventory.h"

#include <gtest/gtest.h>

namespace velmont::internal::inventory {
namespace {

using pkg::object::ObjMetadata;
using velmont::api::v1::ResourceRef;

// The argument order is namespace, name, group, kind, version, action; the subject is derived, as
// in "Deployment/web".
pkg::ssa::ChangeSetEntry Entry(const std::string& ns, const std::string& name,
                               const std::string& group, const std::string& kind,
                               const std::string& version, const std::string& action) {
  return {ObjMetadata{ns, name, {group, kind}}, version, kind + "/" + name, action};
}

// Each object becomes "apiVersion kind namespace/name". Without a namespace the last part starts
// with a slash, as in "v1 Namespace /apps".
std::vector<std::string> Subjects(const std::vector<Json>& objects) {
  std::vector<std::string> out;
  for (const Json& o : objects) {
    out.push_back(o["apiVersion"].get<std::string>() + " " + o["kind"].get<std::string>() + " " +
                  o["metadata"].value("namespace", "") + "/" +
                  o["metadata"]["name"].get<std::string>());
  }
  return out;
}

TEST(InventoryTest, AddChangeSetAndListInApplyOrder) {
  ResourceInventory inv;
  pkg::ssa::ChangeSet set;
  set.Add(Entry("apps", "web", "apps", "Deployment", "v1", "created"));
  set.Add(Entry("apps", "web", "", "Service", "v1", "unchanged"));
  set.Add(Entry("", "apps", "", "Namespace", "v1", "created"));
  set.Add(Entry("", "admin:view", "rbac.authorization.k8s.io", "ClusterRole", "v1", "created"));
  AddChangeSet(inv, set);
  ASSERT_EQ(inv.entries.size(), 4u);
  // An id is namespace, name, group and kind joined by underscores. Empty parts keep their
  // separator, which gives "apps_web__Service" for the core group, and a colon in a name is
  // written as two underscores.
  EXPECT_EQ(inv.entries[0], (ResourceRef{"apps_web_apps_Deployment", "v1"}));
  EXPECT_EQ(inv.entries[1], (ResourceRef{"apps_web__Service", "v1"}));
  EXPECT_EQ(inv.entries[2], (ResourceRef{"_apps__Namespace", "v1"}));
  EXPECT_EQ(inv.entries[3].id, "_admin__view_rbac.authorization.k8s.io_ClusterRole");

  auto objects = List(inv);
  ASSERT_TRUE(objects.ok());
  // The order differs from the one in which entries were added: the namespace and the role come
  // before the service, and the deployment is last.
  EXPECT_EQ(Subjects(*objects),
            (std::vector<std::string>{"v1 Namespace /apps",
                                      "rbac.authorization.k8s.io/v1 ClusterRole /admin:view",
                                      "v1 Service apps/web", "apps/v1 Deployment apps/web"}));
  // Subjects reads a missing namespace and an empty one alike, so the absence of the field needs
  // its own check.
  EXPECT_FALSE((*objects)[0]["metadata"].contains("namespace"));

  EXPECT_TRUE(List(ResourceInventory{}).ok());
  // This id has three parts where four are needed, and it spoils the whole list although the four
  // entries before it are valid.
  inv.entries.push_back({"apps_web_Deployment", "v1"});
  EXPECT_FALSE(List(inv).ok());
  EXPECT_FALSE(ListMetadata(inv).ok());
}

TEST(InventoryTest, DiffLeavesOutNewAndSkippedObjectsOnce) {
  // Deployment a and ConfigMap b are also in the new inventory, Secret c is skipped, and Job d
  // appears twice with different versions. Only d is stale, and it must come out once with the
  // version listed first.
  ResourceInventory old_inv{{{"apps_a_apps_Deployment", "v1"},
                             {"apps_b__ConfigMap", "v1"},
                             {"apps_c__Secret", "v1"},
                             {"apps_d_batch_Job", "v1beta9"},
                             {"apps_d_batch_Job", "v1"}}};
  ResourceInventory new_inv{{{"apps_a_apps_Deployment", "v1"}, {"apps_b__ConfigMap", "v1"}}};
  pkg::object::ObjMetadataSet skipped{{"apps", "c", {"", "Secret"}}};
  auto stale = Diff(old_inv, new_inv, skipped);
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(Subjects(*stale), (std::vector<std::string>{"batch/v1beta9 Job apps/d"}));

  // An inventory compared with itself leaves nothing to prune, which is an empty success and not
  // an error.
  auto none = Diff(new_inv, new_inv, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(Diff(ResourceInventory{{{"bad", "v1"}}}, new_inv, {}).ok());
}

TEST(InventoryTest, HealthCheckReferences) {
  // The fields are apiVersion, kind, name and namespace. The first reference has no apiVersion and
  // gets the group "apps" from the default "apps/v1"; the second has "v1" and so an empty group.
  auto ids = ReferenceToObjMetadataSet({{"", "Deployment", "web", "apps"},
                                        {"v1", "Service", "web", ""},
                                        {"example.io/v1", "Thing", "x", "ops"}});
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (pkg::object::ObjMetadataSet{{"apps", "web", {"apps", "Deployment"}},
                                               {"", "web", {"", "Service"}},
                                               {"ops", "x", {"example.io", "Thing"}}}));
  EXPECT_FALSE(ReferenceToObjMetadataSet({{"a/b/c", "Thing", "x", ""}}).ok());
}

}  // namespace
}  // namespace velmont::internal::inventory
