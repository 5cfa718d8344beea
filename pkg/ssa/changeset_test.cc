/*
 * Builds one change set from three objects and checks its entries and each derived form against
 * it.
 */
#include "pkg/ssa/changeset.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace pkg::ssa {
namespace {

using json = platform::json::Json;

// An empty `ns` leaves the key out altogether, as in a cluster-scoped object.
json Obj(std::string api_version, std::string kind, std::string ns, std::string name) {
  json o = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  return o;
}

TEST(ChangeSet, EntriesAndTextForms) {
  ChangeSet cs = NewChangeSet();
  EXPECT_EQ(cs.String(), "");
  cs.Add(MakeChangeSetEntry(Obj("apps/v1", "Deployment", "default", "app"), kCreatedAction));
  cs.Append({MakeChangeSetEntry(Obj("v1", "Namespace", "", "team"), kUnchangedAction),
             MakeChangeSetEntry(Obj("v1", "ConfigMap", "default", "cfg"), kCreatedAction)});

  // Taken after the last Append, since a growing vector may move its entries and leave the
  // reference dangling.
  const ChangeSetEntry& d = cs.entries[0];
  EXPECT_EQ(d.group_version, "v1");  // the version part only
  EXPECT_EQ(d.subject, "Deployment/default/app");
  EXPECT_EQ(d.obj_metadata.String(), "default_app_apps_Deployment");
  EXPECT_EQ(cs.entries[1].group_version, "v1");
  EXPECT_EQ(
      cs.String(),
      "Deployment/default/app created\nNamespace/team unchanged\nConfigMap/default/cfg created");
  EXPECT_EQ(cs.ToMap().at("Namespace/team"), "unchanged");
  // The unchanged Namespace lies between the two created objects, so this also checks that entry
  // order survives the grouping.
  EXPECT_EQ(cs.ToGroupedMap().at("created"),
            (std::vector<std::string>{"Deployment/default/app", "ConfigMap/default/cfg"}));
  auto ids = cs.ToObjMetadataSet();
  ASSERT_EQ(ids.size(), 3u);
  // Namespace and API group are both empty here, and their separators stay in the text.
  EXPECT_EQ(ids[1].String(), "_team__Namespace");
}

}  // namespace
}  // namespace pkg::ssa
