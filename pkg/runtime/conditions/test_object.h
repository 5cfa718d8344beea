// A minimal object with conditions, for tests of packages that work on any
// conditions Setter.
#pragma once

#include "pkg/runtime/conditions/getter.h"

namespace pkg::runtime::conditions::testing {

// Keeps its conditions in a plain public list, so a test can fill or compare them without going
// through the Setter interface.
class TestObject : public Setter {
 public:
  platform::kube::types::ObjectMeta meta;
  std::vector<Condition> conditions;

  platform::kube::types::GroupVersionKind GetGroupVersionKind() const override {
    return {"test.belzin", "v1", "TestObject"};
  }
  const platform::kube::types::ObjectMeta& GetObjectMeta() const override { return meta; }
  platform::kube::types::ObjectMeta& GetObjectMeta() override { return meta; }
  platform::kube::types::Json ToJson() const override {
    auto j = platform::kube::types::ObjectHeaderJson(GetGroupVersionKind(), meta);
    // The list sits under "status" in JSON although it is a direct member here; FromJson looks for
    // it in the same place.
    j["status"] = {{"conditions", platform::kube::types::ListToJson(conditions)}};
    return j;
  }
  platform::core::Error FromJson(const platform::kube::types::Json& j) override {
    // Reads into this object in place; an error here returns before the conditions are touched.
    if (auto e = platform::kube::types::ReadObjectMeta(j, &meta)) return e;
    auto it = j.find("status");
    if (it == j.end()) {
      // Without this, an object that is read again would keep the conditions of its earlier
      // content.
      conditions.clear();
      return {};
    }
    return platform::kube::types::GetList(*it, "conditions", &conditions);
  }
  std::unique_ptr<platform::kube::types::Object> DeepCopyObject() const override {
    return std::make_unique<TestObject>(*this);
  }
  // Returns a copy, so a changed list takes effect only through SetConditions.
  std::vector<Condition> GetConditions() const override { return conditions; }
  void SetConditions(std::vector<Condition> c) override { conditions = std::move(c); }
};

}  // namespace pkg::runtime::conditions::testing
