/*
 * Binds the option groups to command-line flags and turns the parsed values into a rate limiter, a
 * label selector and an event filter. Flags have to be bound and parsed before the Get functions
 * are called, since those read the fields as they are at that moment. Malformed selector text
 * comes back as an error from the Get functions, not from flag parsing.
 */
#include "pkg/runtime/controller/options.h"

#include "platform/json/json.h"

namespace pkg::runtime::controller {

using platform::core::Error;
using platform::core::Result;
namespace kube = platform::kube;

// The flag set gets the addresses of the fields, so this object must stay in place until parsing
// is done. The defaults repeat the member initialisers in the header; change both together.
void RateLimiterOptions::BindFlags(platform::flags::FlagSet& fs) {
  fs.Duration("min-retry-delay", &MinRetryDelay, std::chrono::milliseconds(750),
              "The minimum amount of time for which an object being reconciled will have to wait "
              "before a retry.");
  fs.Duration("max-retry-delay", &MaxRetryDelay, std::chrono::minutes(15),
              "The maximum amount of time for which an object being reconciled will have to wait "
              "before a retry.");
}

std::shared_ptr<kube::workqueue::RateLimiter> GetRateLimiter(const RateLimiterOptions& opts) {
  return std::make_shared<kube::workqueue::ItemExponentialFailureRateLimiter>(opts.MinRetryDelay,
                                                                              opts.MaxRetryDelay);
}

void WatchOptions::BindFlags(platform::flags::FlagSet& fs) {
  fs.Bool("watch-all-namespaces", &AllNamespaces, true,
          "Watch for resources in all namespaces, if set to false it will only watch the runtime "
          "namespace.");
  fs.String("watch-label-selector", &LabelSelector, "",
            "Watch for resources with matching labels e.g. 'sharding.quarvel/shard=shard1'.");
  fs.String("watch-configs-label-selector", &ConfigsLabelSelector,
            "reconcile.quarvel/watch=Enabled",
            "Watch for ConfigMaps and Secrets with matching labels.");
}

// Has three outcomes: an error for malformed text, a success holding no value for empty text, and
// a success holding the parsed record.
Result<std::optional<platform::json::Json>> GetWatchLabelSelector(const WatchOptions& opts) {
  if (opts.LabelSelector.empty()) return std::optional<platform::json::Json>();
  auto record = kube::ParseToLabelSelector(opts.LabelSelector);
  if (!record.ok()) return record.error();
  return std::optional<platform::json::Json>(std::move(*record));
}

Result<kube::Selector> GetWatchSelector(const WatchOptions& opts) {
  auto record = GetWatchLabelSelector(opts);
  if (!record.ok()) return record.error();
  // No record means no restriction, so an unset flag selects every object.
  if (!record->has_value()) return kube::Selector::Everything();
  return kube::LabelSelectorAsSelector(**record);
}

namespace {

// Applies one selector to all four event kinds.
class LabelSelectorPredicate : public kube::cache::Predicate {
 public:
  explicit LabelSelectorPredicate(kube::Selector sel) : sel_(std::move(sel)) {}
  bool Create(const kube::cache::CreateEvent& e) const override { return Match(e.object); }
  // An update that removes the matching label is dropped, and one that adds it passes.
  bool Update(const kube::cache::UpdateEvent& e) const override { return Match(e.object_new); }
  bool Delete(const kube::cache::DeleteEvent& e) const override { return Match(e.object); }
  bool Generic(const kube::cache::GenericEvent& e) const override { return Match(e.object); }

 private:
  // An event without an object is rejected before the dereference, even when the selector matches
  // everything.
  bool Match(const kube::cache::ObjectPtr& obj) const { return obj && sel_.MatchesObject(*obj); }
  kube::Selector sel_;
};

}  // namespace

Result<kube::cache::PredicatePtr> GetWatchConfigsPredicate(const WatchOptions& opts) {
  kube::Selector sel = kube::Selector::Everything();
  if (!opts.ConfigsLabelSelector.empty()) {
    // Parsing happens once, here, so bad text fails when the filter is built and not on each
    // event.
    auto parsed = kube::ParseSelector(opts.ConfigsLabelSelector);
    if (!parsed.ok()) return parsed.error();
    sel = std::move(*parsed);
  }
  return kube::cache::PredicatePtr(std::make_shared<LabelSelectorPredicate>(std::move(sel)));
}

}  // namespace pkg::runtime::controller
