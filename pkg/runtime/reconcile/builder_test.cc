/*
 * Runs MapToControllerOwner over a table of ownerReferences lists and compares the requests it
 * returns, covering the match on group and kind, the controller flag and the owner's scope.
 */
#include "pkg/runtime/reconcile/builder.h"

#include <gtest/gtest.h>

namespace pkg::runtime::reconcile {
namespace {

using platform::kube::Json;

TEST(MapToControllerOwner, QueuesTheControllingOwnerOfTheReconciledKind) {
  const GroupVersionKind owner{"example.quarvel", "v1", "Widget"};
  // Wraps a raw references list in an object named "cm" in namespace "ns", which is where the
  // expected namespaces come from.
  auto owned_by = [](const char* refs) {
    return Json::parse(std::string(R"({"metadata": {"name": "cm", "namespace": "ns",
                                                     "ownerReferences": )") +
                       refs + "}}");
  };
  struct Case {
    const char* name;
    const char* refs;
    bool owner_namespaced;
    std::vector<ctrl::Request> want;
  };
  // In the Gadget case the first reference is the controller but of the wrong kind, so the search
  // ends with no request, although a Widget follows. The v2 case still yields ns/w because only
  // group and kind are compared. The cluster-scoped case has the same reference and drops "ns".
  std::vector<Case> cases = {
      {"controller owner",
       R"([{"apiVersion": "example.quarvel/v1", "kind": "Widget", "name": "w", "controller": true}])",
       true,
       {{"ns", "w"}}},
      {"other version of the same kind",
       R"([{"apiVersion": "example.quarvel/v2", "kind": "Widget", "name": "w", "controller": true}])",
       true,
       {{"ns", "w"}}},
      {"cluster-scoped owner",
       R"([{"apiVersion": "example.quarvel/v1", "kind": "Widget", "name": "w", "controller": true}])",
       false,
       {{"", "w"}}},
      {"owner that is not the controller",
       R"([{"apiVersion": "example.quarvel/v1", "kind": "Widget", "name": "w"}])",
       true,
       {}},
      {"controller of another kind",
       R"([{"apiVersion": "example.quarvel/v1", "kind": "Gadget", "name": "g", "controller": true},
           {"apiVersion": "example.quarvel/v1", "kind": "Widget", "name": "w"}])",
       true,
       {}},
      {"controller of another group",
       R"([{"apiVersion": "other.quarvel/v1", "kind": "Widget", "name": "w", "controller": true}])",
       true,
       {}},
      {"no owners", "[]", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MapToControllerOwner(owned_by(c.refs), owner, c.owner_namespaced), c.want);
  }
}

}  // namespace
}  // namespace pkg::runtime::reconcile
