/*
 * Implements reads and writes of an object's condition list on top of the Getter and Setter
 * interfaces. The reads end in Get, which searches the copy that GetConditions returns. Set and
 * Delete copy the list, edit the copy and hand it back whole through SetConditions, so an edit
 * reaches the object only with that last call. Set also stamps the generation, caps the message
 * and sorts, and the Mark helpers get the same treatment because they reach it through MarkWith.
 */
#include "pkg/runtime/conditions/conditions.h"

#include <algorithm>
#include <map>

#include "platform/core/strings.h"
#include "platform/kube/types/codec.h"

namespace pkg::runtime::conditions {
namespace {

// Weighted types lead the list in this order.
const std::map<std::string, int, std::less<>>& ConditionWeights() {
  // std::less<> makes the lookup transparent, so find accepts a string_view without building a
  // std::string.
  static const std::map<std::string, int, std::less<>> kWeights = {
      {kStalled, 0}, {kReconciling, 1}, {kReady, 2}};
  return kWeights;
}

std::optional<int> Weight(std::string_view type) {
  const auto& w = ConditionWeights();
  auto it = w.find(type);
  if (it == w.end()) return std::nullopt;
  return it->second;
}

}  // namespace

const platform::core::Error& ErrUnstructuredFieldNotFound() {
  static const platform::core::Error kErr =
      platform::core::Error::New("field not found", platform::core::ErrorKind::kNotFound);
  return kErr;
}

std::optional<Condition> Get(const Getter* obj, std::string_view type) {
  if (obj == nullptr) return std::nullopt;
  for (Condition& c : obj->GetConditions()) {
    // The loop runs over a list returned by value, so moving the element out leaves the object
    // untouched.
    if (c.type == type) return std::move(c);
  }
  return std::nullopt;
}

bool Has(const Getter* obj, std::string_view type) { return Get(obj, type).has_value(); }

bool IsTrue(const Getter* obj, std::string_view type) {
  auto c = Get(obj, type);
  return c && c->status == "True";
}

bool IsFalse(const Getter* obj, std::string_view type) {
  auto c = Get(obj, type);
  return c && c->status == "False";
}

bool IsUnknown(const Getter* obj, std::string_view type) {
  auto c = Get(obj, type);
  // An absent condition counts as unknown, so this can be true while Has is false.
  return !c || c->status == "Unknown";
}

std::string GetReason(const Getter* obj, std::string_view type) {
  auto c = Get(obj, type);
  return c ? c->reason : std::string();
}

std::string GetMessage(const Getter* obj, std::string_view type) {
  auto c = Get(obj, type);
  return c ? c->message : std::string();
}

bool IsStalled(const Getter* obj) {
  // The two flags cancel out: with both true, neither IsStalled nor IsReconciling holds.
  if (IsTrue(obj, kReconciling)) return false;
  return IsTrue(obj, kStalled);
}

bool IsReconciling(const Getter* obj) {
  if (IsTrue(obj, kStalled)) return false;
  return IsTrue(obj, kReconciling);
}

bool IsReady(const Getter* obj) {
  return !IsStalled(obj) && !IsReconciling(obj) && IsTrue(obj, kReady);
}

bool HasSameState(const Condition& a, const Condition& b) {
  return a.type == b.type && a.status == b.status && a.reason == b.reason && a.message == b.message;
}

bool LexicographicLess(const Condition& a, const Condition& b) {
  auto wa = Weight(a.type);
  auto wb = Weight(b.type);
  if (wa || wb) {
    if (wa && wb) {
      if (*wa != *wb) return *wa < *wb;
      // Equal weights mean equal types. Returning false keeps the strict ordering that std::sort
      // requires.
      return false;
    }
    // One side is weighted, and it leads whatever the generations: Ready at 1 comes before Healthy
    // at 3.
    return wa.has_value();
  }
  if (a.observed_generation != b.observed_generation) {
    return a.observed_generation > b.observed_generation;
  }
  return a.type < b.type;
}

Condition NewCondition(std::string type, std::string status, std::string reason,
                       std::string message) {
  Condition c;
  c.type = std::move(type);
  c.status = std::move(status);
  c.reason = std::move(reason);
  c.message = std::move(message);
  return c;
}

void Set(Setter* obj, Condition& condition) {
  if (obj == nullptr) return;
  condition.observed_generation = obj->GetGeneration();
  // The size is in bytes: at most 32765 are kept, and three dots bring the text to 32768. This
  // must precede the state comparison, or a long message would differ from its stored short form
  // on each call and keep moving the transition time.
  if (condition.message.size() > kMaxMessageLength) {
    // Cut on a character boundary so the stored text stays valid UTF-8.
    std::string_view kept = platform::core::TruncateUTF8(condition.message, kMaxMessageLength - 3);
    condition.message = std::string(kept) + "...";
  }
  std::vector<Condition> list = obj->GetConditions();
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Condition& c) { return c.type == condition.type; });
  if (it != list.end()) {
    if (HasSameState(*it, condition)) {
      condition.last_transition_time = it->last_transition_time;
      // With the same state, only a new generation is worth storing, and it goes in with the old
      // time.
      if (it->observed_generation != condition.observed_generation) *it = condition;
    } else {
      condition.last_transition_time = platform::kube::types::NowSeconds();
      *it = condition;
    }
  } else {
    // A caller's time is kept only for a new type; a changed state is stamped with the current
    // second instead.
    if (!condition.last_transition_time) {
      condition.last_transition_time = platform::kube::types::NowSeconds();
    }
    list.push_back(condition);
  }
  std::sort(list.begin(), list.end(), LexicographicLess);
  obj->SetConditions(std::move(list));
}

void Delete(Setter* obj, std::string_view type) {
  if (obj == nullptr) return;
  std::vector<Condition> list = obj->GetConditions();
  std::erase_if(list, [&](const Condition& c) { return c.type == type; });
  obj->SetConditions(std::move(list));
}

void MarkWith(Setter* obj, std::string type, std::string status, std::string reason,
              std::string message) {
  Condition c =
      NewCondition(std::move(type), std::move(status), std::move(reason), std::move(message));
  Set(obj, c);
}

}  // namespace pkg::runtime::conditions
