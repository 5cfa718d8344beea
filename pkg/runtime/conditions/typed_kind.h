// The common shape of a typed kind with conditions: metadata, a spec record
// and a status record holding `conditions`. A kind is its records and a few
// lines:
//
//   class Widget : public conditions::TypedKind<Widget, WidgetSpec, WidgetStatus> {
//    public:
//     static constexpr const char* kGroup = "example.quarvel";
//     static constexpr const char* kVersion = "v1";
//     static constexpr const char* kKind = "Widget";
//   };
//
// `Base` is the interface the kind offers (Setter or one derived from it).
//
// A library that defines kinds instantiates them once in its own source
// (`template class TypedKind<Widget, WidgetSpec, WidgetStatus>;`) and declares
// that in its header (`extern template class ...;`): the record codecs are
// then compiled once, not in every file that names the kind.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "pkg/runtime/conditions/getter.h"
#include "platform/kube/types/record.h"

namespace pkg::runtime::conditions {

template <typename Derived, typename Spec, typename Status, typename Base = Setter>
class TypedKind : public Base {
 public:
  using Json = platform::kube::types::Json;
  using ObjectMeta = platform::kube::types::ObjectMeta;
  using GroupVersionKind = platform::kube::types::GroupVersionKind;

  ObjectMeta metadata;
  Spec spec;
  Status status;

  static GroupVersionKind KindOf() { return {Derived::kGroup, Derived::kVersion, Derived::kKind}; }

  GroupVersionKind GetGroupVersionKind() const override { return KindOf(); }
  const ObjectMeta& GetObjectMeta() const override { return metadata; }
  ObjectMeta& GetObjectMeta() override { return metadata; }
  // Defined below, out of the class, so that a kind instantiated explicitly
  // once (extern template) is not compiled again where it is used.
  Json ToJson() const override;
  platform::core::Error FromJson(const Json& j) override;
  std::unique_ptr<platform::kube::types::Object> DeepCopyObject() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
  std::vector<Condition> GetConditions() const override { return status.conditions; }
  void SetConditions(std::vector<Condition> c) override { status.conditions = std::move(c); }
};

template <typename Derived, typename Spec, typename Status, typename Base>
platform::kube::types::Json TypedKind<Derived, Spec, Status, Base>::ToJson() const {
  Json j = platform::kube::types::ObjectHeaderJson(KindOf(), metadata);
  j["spec"] = platform::kube::types::EncodeRecord(spec);
  j["status"] = platform::kube::types::EncodeRecord(status);
  return j;
}

template <typename Derived, typename Spec, typename Status, typename Base>
platform::core::Error TypedKind<Derived, Spec, Status, Base>::FromJson(const Json& j) {
  Derived fresh;
  if (auto e = platform::kube::types::ReadObjectMeta(j, &fresh.metadata)) return e;
  if (auto it = j.find("spec"); it != j.end() && !it->is_null()) {
    if (auto e = platform::kube::types::DecodeRecord(*it, &fresh.spec)) {
      return platform::core::Error::Wrap(e, "spec");
    }
  }
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (auto e = platform::kube::types::DecodeRecord(*it, &fresh.status)) {
      return platform::core::Error::Wrap(e, "status");
    }
  }
  static_cast<Derived&>(*this) = std::move(fresh);
  return {};
}

}  // namespace pkg::runtime::conditions
