// An object of any kind held as JSON that still offers the typed object
// interface, so conditions, events, metrics and the status patcher work on
// kinds the program has no type for.
#pragma once

#include <memory>
#include <vector>

#include "pkg/runtime/conditions/getter.h"

namespace pkg::runtime::reconcile {

using platform::core::Error;
using platform::kube::types::GroupVersionKind;
using platform::kube::types::Json;
using platform::kube::types::ObjectMeta;

class Unstructured : public conditions::Setter {
 public:
  Unstructured() = default;
  // An object read from JSON; fails when its metadata is malformed.
  static platform::core::Result<Unstructured> From(const Json& j);

  GroupVersionKind GetGroupVersionKind() const override;
  void SetGroupVersionKind(const GroupVersionKind& gvk);
  const ObjectMeta& GetObjectMeta() const override { return meta_; }
  ObjectMeta& GetObjectMeta() override { return meta_; }
  Json ToJson() const override;
  Error FromJson(const Json& j) override;
  std::unique_ptr<platform::kube::types::Object> DeepCopyObject() const override {
    return std::make_unique<Unstructured>(*this);
  }
  // status.conditions; none when absent or malformed.
  std::vector<conditions::Condition> GetConditions() const override;
  void SetConditions(std::vector<conditions::Condition> conditions) override;

  // Everything but metadata (apiVersion, kind, spec, status, data, ...);
  // metadata is edited through GetObjectMeta().
  Json& content() { return content_; }
  const Json& content() const { return content_; }

 private:
  Json content_ = Json::object();
  // Metadata keys ObjectMeta does not model, kept so they survive a round trip.
  Json other_metadata_ = Json::object();
  ObjectMeta meta_;
};

}  // namespace pkg::runtime::reconcile
