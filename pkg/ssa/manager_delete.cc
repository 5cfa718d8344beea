// Deletion in reverse apply order, guarded by inclusion labels and
// exclusion metadata.
#include "pkg/ssa/manager.h"
#include "pkg/ssa/order.h"
#include "pkg/ssa/utils/utils.h"
#include "platform/json/json.h"
#include "platform/kube/errors.h"
#include "platform/kube/labels.h"

namespace pkg::ssa {

using json = platform::json::Json;
using platform::kube::IsNotFound;

namespace {

// Turns the inclusion labels into a selector with one equality requirement per label, so an object
// has to carry each of them with the exact value. Keys and values are validated first, and the
// first invalid one ends the build with its error.
Result<platform::kube::Selector> InclusionSelector(const StringMap& inclusions) {
  std::vector<platform::kube::Requirement> reqs;
  for (const auto& [key, value] : inclusions) {
    if (Error e = platform::kube::ValidateLabelKey(key)) return e;
    if (Error e = platform::kube::ValidateLabelValue(value)) return e;
    reqs.push_back({key, platform::kube::SelectorOp::kEquals, {value}});
  }
  return platform::kube::Selector::FromRequirements(std::move(reqs));
}

}  // namespace

Result<ChangeSetEntry> ResourceManager::Delete(const Context& ctx, const json& object,
                                               const DeleteOptions& opts) {
  const std::string subject = utils::FmtUnstructured(object);
  // The decision rests on the live object, not on the one passed in, whose labels and annotations
  // may be out of date.
  auto live = platform::kube::GetObject(*client_, ctx, object);
  if (!live.ok()) {
    // An object that is already absent counts as deleted. This returns before the selector is
    // built, so invalid inclusion labels go unreported here.
    if (IsNotFound(live.error())) return MakeChangeSetEntry(object, kDeletedAction);
    return Error::Wrapf(live.error(), "{} query failed", subject);
  }
  auto selector = InclusionSelector(opts.inclusions);
  if (!selector.ok()) return Error::Wrapf(selector.error(), "{} label selector failed", subject);
  // Exclusions win: a live object that carries all inclusion labels is still skipped when its
  // metadata holds one of the exclusions.
  if (!selector->MatchesObject(*live) || utils::AnyInMetadata(*live, opts.exclusions)) {
    return MakeChangeSetEntry(object, kSkippedAction);
  }
  // Gone between the read and the delete is as good as deleted.
  if (Error e = client_->Delete(ctx, *live, Propagation(opts.propagation_policy));
      e && !IsNotFound(e)) {
    return Error::Wrapf(e, "{} delete failed", subject);
  }
  return MakeChangeSetEntry(object, kDeletedAction);
}

ChangeSetResult ResourceManager::DeleteAll(const Context& ctx, std::vector<json>& objects,
                                           const DeleteOptions& opts) {
  // Sorts the caller's own list, which stays in delete order after the call.
  SortByDeleteOrder(objects);
  ChangeSetResult out;
  std::string failures;
  std::vector<Error> causes;
  for (const json& obj : objects) {
    // A failure does not stop the loop, so the remaining objects are still tried.
    auto entry = Delete(ctx, obj, opts);
    if (entry.ok()) {
      out.change_set.Add(*entry);
    } else {
      // The failed object is recorded as unknown, which keeps one change set entry for each object
      // passed in.
      out.change_set.Add(MakeChangeSetEntry(obj, kUnknownAction));
      failures += entry.error().text() + ";";
      causes.push_back(entry.error());
    }
  }
  if (!causes.empty()) {
    // With failures A and B the text ends in "errors: A;B;". The single errors are also joined as
    // causes, and the change set is returned beside the error.
    out.error = Error::Wrapping("delete failed, errors: " + failures, Error::Join(causes));
  }
  return out;
}

}  // namespace pkg::ssa
