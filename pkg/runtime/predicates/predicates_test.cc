/*
 * Checks the update filter against a table of old and new object pairs, and that the other three
 * event kinds pass. Objects are built by one helper that varies annotations, spec and labels
 * independently, so a case can change one part and hold the rest still.
 */
#include "pkg/runtime/predicates/predicates.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace pkg::runtime::predicates {
namespace {

using platform::kube::cache::CreateEvent;
using platform::kube::cache::DeleteEvent;
using platform::kube::cache::GenericEvent;
using platform::kube::cache::ObjectPtr;
using platform::kube::cache::UpdateEvent;
using Json = platform::json::Json;

// A null annotations argument leaves the key out entirely, while an empty object writes an empty
// map; the cases use both forms of "not annotated".
ObjectPtr Obj(Json annotations, Json spec = Json::object(), Json labels = Json::object()) {
  Json o = {{"metadata", {{"name", "a"}, {"labels", labels}}}, {"spec", spec}};
  if (!annotations.is_null()) o["metadata"]["annotations"] = annotations;
  return std::make_shared<const Json>(o);
}

TEST(ReconcileRequestedPredicateTest, Update) {
  struct Case {
    std::string name;
    ObjectPtr old_obj, new_obj;
    bool want;
  };
  const char* key = "reconcile.quarvel/requestedAt";
  std::vector<Case> cases = {
      {"annotation added", Obj(nullptr), Obj({{key, "1"}}), true},
      {"annotation value changed", Obj({{key, "1"}}), Obj({{key, "2"}}), true},
      {"value kept, spec changed", Obj({{key, "1"}}, {{"x", 1}}), Obj({{key, "1"}}, {{"x", 2}}),
       false},
      {"value kept, labels changed", Obj({{key, "1"}}, {}, {{"l", "a"}}),
       Obj({{key, "1"}}, {}, {{"l", "b"}}), false},
      {"annotation removed", Obj({{key, "1"}}), Obj(Json::object()), false},
      {"no annotation at all", Obj(nullptr, {{"x", 1}}), Obj(nullptr, {{"x", 2}}), false},
      {"byte-wise comparison", Obj({{key, "a"}}), Obj({{key, "A"}}), true},
      {"old object missing", nullptr, Obj({{key, "1"}}), false},
      {"new object missing", Obj({{key, "1"}}), nullptr, false},
  };
  ReconcileRequestedPredicate p;
  for (const Case& c : cases) {
    // The case name is printed on failure, and the loop goes on to the remaining cases.
    EXPECT_EQ(p.Update(UpdateEvent{c.old_obj, c.new_obj}), c.want) << c.name;
  }
}

TEST(ReconcileRequestedPredicateTest, OtherEventsPass) {
  ReconcileRequestedPredicate p;
  // The object has no annotation, which shows that these events pass without it.
  auto o = Obj(nullptr);
  EXPECT_TRUE(p.Create(CreateEvent{o}));
  EXPECT_TRUE(p.Delete(DeleteEvent{o}));
  EXPECT_TRUE(p.Generic(GenericEvent{o}));
}

}  // namespace
}  // namespace pkg::runtime::predicates
