// The ImageRepository reconciler: scan the registry when the configuration
// changed or the interval ran out, store the sorted tag list in the tag
// database and publish its summary.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "drisken/internal/controller/reconciler.h"
#include "drisken/internal/policy/policy.h"
#include "drisken/internal/registry/image.h"
#include "pkg/apis/meta/meta.h"
#include "pkg/auth/settings.h"
#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/progress/progress.h"
#include "pkg/runtime/reconcile/reconciler.h"

namespace drisken::controller {

namespace conditions = pkg::runtime::conditions;
namespace progress = pkg::runtime::progress;
namespace v1 = drisken::api::v1;
using platform::core::FormatDuration;
using platform::core::Time;

namespace {

const std::vector<std::string> kOwnedConditions = {conditions::kReady, conditions::kReconciling,
                                                   conditions::kStalled};
// Limits what the status shows; the database receives the whole filtered list.
constexpr int kLatestTags = 10;

// Equal as multisets: order does not matter, repeats do.
bool SameList(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Rounds down, so 12:00:05.900 becomes 12:00:05 and a later pass sees the scan as up to a second
// older than it was.
Time WholeSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

Result<std::vector<std::string>> filterOutTags(const std::vector<std::string>& tags,
                                               const std::vector<std::string>& patterns) {
  // Compiles the patterns before looking at tags, so a bad one fails even when there is nothing to
  // filter.
  std::vector<std::unique_ptr<re2::RE2>> compiled;
  for (const auto& p : patterns) {
    auto re = policy::CompilePattern(p);
    if (!re.ok()) return Error::Wrapf(re.error(), "failed to compile regex {}", p);
    compiled.push_back(std::move(*re));
  }
  std::vector<std::string> kept;
  kept.reserve(tags.size());
  for (const auto& tag : tags) {
    bool excluded = std::any_of(compiled.begin(), compiled.end(),
                                [&](const auto& re) { return re2::RE2::PartialMatch(tag, *re); });
    if (!excluded) kept.push_back(tag);
  }
  return kept;
}

std::vector<std::string> sortTagsAndGetLatestTags(std::vector<std::string>& tags) {
  // Plain byte order, not version order: 9 comes before 11. Sorting in place also means the stored
  // list does not depend on the order in which the registry answered.
  std::stable_sort(tags.begin(), tags.end(), std::greater<>());
  const size_t n = std::min<size_t>(tags.size(), kLatestTags);
  return std::vector<std::string>(tags.begin(), tags.begin() + static_cast<long>(n));
}

Result<ReconcileResult> ImageRepositoryReconciler::Reconcile(const Context& ctx,
                                                             const Request& req) {
  return RunPass<v1::ImageRepository>(
      ctx, req, shared, kOwnedConditions,
      [&](Pass<v1::ImageRepository>& pass) { return reconcile(ctx, pass); });
}

// Validates the configuration, asks shouldScan, scans if told to, then records what was observed.
// The order matters: a pass that fails before the end leaves the observed image name and exclusion
// list alone, so the next one sees the change again.
Result<ReconcileResult> ImageRepositoryReconciler::reconcile(const Context& ctx,
                                                             Pass<v1::ImageRepository>& pass) {
  v1::ImageRepository& obj = pass.obj;
  const v1::ImageRepository old = obj;
  int64_t tag_count = 0;
  std::string checksum;
  std::string next_scan_msg;
  // finish reads this by reference when it runs, so it must hold the same value as requeue_after.
  // With 2 of 5 minutes left, a result of 2 minutes counts as success only after next_scan is set
  // to 2 minutes as well.
  Duration next_scan = obj.spec.interval;

  // The status finalisation: every way out of the pass goes through it.
  auto finish = [&](Result<ReconcileResult> r) -> Result<ReconcileResult> {
    auto success = [&next_scan](const ReconcileResult& rr, const Error& e) {
      return !e && !rr.requeue && rr.requeue_after == next_scan;
    };
    return finishPass(
        shared, obj, old, std::move(r), success,
        fmt::format("successful scan: found {} tags with checksum {}", tag_count, checksum),
        next_scan_msg);
  };
  auto stall = [&](const std::string& reason, const std::string& message) {
    conditions::MarkStalled(&obj, reason, "{}", message);
    return finish(ReconcileResult{});
  };
  auto fail = [&](const std::string& reason, const Error& err) {
    conditions::MarkFalse(&obj, conditions::kReady, reason, "{}", err.text());
    return finish(err);
  };

  if (obj.spec.provider != "generic" && !obj.spec.service_account_name.empty() &&
      !pkg::auth::IsObjectLevelWorkloadIdentityEnabled()) {
    return stall(v1::kFeatureGateDisabledReason,
                 fmt::format("to use spec.serviceAccountName for provider authentication please "
                             "enable the {} feature gate in the controller",
                             pkg::auth::kFeatureGateObjectLevelWorkloadIdentity));
  }

  progress::ProgressiveStatus(false, &obj, conditions::kProgressingReason,
                              "reconciliation in progress");
  const auto& [requested, has_request] =
      pkg::apis::meta::ReconcileAnnotationValue(obj.metadata.annotations);
  // No annotation reads as an empty value here, which decides just whether to patch early;
  // shouldScan asks for the annotation to be present before it scans on request.
  const std::string request_value = has_request ? requested : "";
  if (obj.metadata.generation != obj.status.observed_generation) {
    progress::ProgressiveStatus(false, &obj, conditions::kProgressingReason,
                                "processing object: new generation {} -> {}",
                                obj.status.observed_generation, obj.metadata.generation);
    if (Error e = pass.patcher.Patch(
            ctx, obj,
            progress::AddPatchOptions(&obj, {}, kOwnedConditions, shared.ControllerName))) {
      return finish(e);
    }
  } else if (request_value != obj.status.reconcile_request.last_handled_reconcile_at) {
    if (Error e = pass.patcher.Patch(
            ctx, obj,
            progress::AddPatchOptions(&obj, {}, kOwnedConditions, shared.ControllerName))) {
      return finish(e);
    }
  }

  auto ref = registry::ParseImageReference(obj.spec.image, obj.spec.insecure);
  if (!ref.ok()) return stall(v1::kImageURLInvalidReason, ref.error().text());
  // By now the checks that can stall this pass have succeeded, so a mark from an earlier pass no
  // longer applies.
  conditions::Delete(&obj, conditions::kStalled);

  // Obtained ahead of the scan decision, so a failure to set up authentication is reported even
  // when no scan is due.
  auto options = shared.AuthOptionsGetter->GetOptions(
      ctx, obj,
      {v1::kImageRepositoryKind, obj.metadata.name, obj.metadata.namespace_, "reconcile"});
  if (!options.ok()) {
    return fail(v1::kAuthenticationFailedReason,
                Error::Wrap(options.error(), "failed to configure authentication options"));
  }

  auto decision = shouldScan(obj, pass.now);
  if (!decision.ok()) {
    return fail("Failure", Error::Wrap(decision.error(), "failed to determine if it's scan time"));
  }
  const std::string delay = FormatDuration(decision->delay);
  if (decision->scan) {
    // Compares with the reason text from shouldScan exactly; the two strings have to change
    // together.
    progress::ProgressiveStatus(decision->reason == "no tags in database", &obj,
                                conditions::kProgressingReason, "scanning: {}", decision->reason);
    // Publishes the reason for the scan before the registry is contacted, which can take up to the
    // timeout.
    if (Error e = pass.patcher.Patch(
            ctx, obj,
            progress::AddPatchOptions(&obj, {}, kOwnedConditions, shared.ControllerName))) {
      return finish(e);
    }
    if (Error e = scan(ctx, obj, *ref, *options)) {
      return fail(v1::kReadOperationFailedReason, Error::Wrap(e, "scan failed"));
    }
    // scan has already replaced the result in obj, so the earlier revision comes from old. After a
    // first scan old has none, and the message says successful scan.
    const bool same =
        old.status.last_scan_result && obj.status.last_scan_result &&
        old.status.last_scan_result->revision == obj.status.last_scan_result->revision;
    next_scan_msg = fmt::format("{}next scan in {}",
                                same ? "tags did not change, " : "successful scan, ", delay);
  } else {
    next_scan_msg = fmt::format(
        "no change in repository configuration since last scan, next scan in {}", delay);
  }
  if (obj.status.last_scan_result) {
    tag_count = obj.status.last_scan_result->tag_count;
    checksum = obj.status.last_scan_result->revision;
  }
  // Recorded after a successful scan or when none was needed. Setting them earlier would hide a
  // new image name from shouldScan if the scan failed.
  obj.status.canonical_image_name = ref->repository.Name();
  obj.status.observed_exclusion_list = obj.GetExclusionList();
  conditions::Delete(&obj, conditions::kReady);
  next_scan = decision->delay;
  return finish(ReconcileResult{.requeue_after = decision->delay});
}

// The first check that applies gives the reason, with the comparisons against the status placed
// ahead of the database read. A due scan carries the full interval as its delay, a skipped one
// just the time left.
Result<ImageRepositoryReconciler::ScanDecision> ImageRepositoryReconciler::shouldScan(
    const v1::ImageRepository& obj, Time now) const {
  const Duration interval = obj.spec.interval;
  if (!obj.status.last_scan_result) return ScanDecision{true, interval, "first scan"};
  const auto& [requested, has_request] =
      pkg::apis::meta::ReconcileAnnotationValue(obj.metadata.annotations);
  if (has_request && requested != obj.status.reconcile_request.last_handled_reconcile_at) {
    return ScanDecision{true, interval, "reconcile requested"};
  }
  auto ref = registry::ParseImageReference(obj.spec.image, obj.spec.insecure);
  if (!ref.ok()) return ref.error();
  // Past this point the recorded canonical name equals the wanted one, so the lookup below reads
  // the right list.
  if (ref->repository.Name() != obj.status.canonical_image_name) {
    return ScanDecision{true, interval, "new image name"};
  }
  if (!SameList(obj.GetExclusionList(), obj.status.observed_exclusion_list)) {
    return ScanDecision{true, interval, "updated exclusion list"};
  }
  auto tags = Database->SharedTags(obj.status.canonical_image_name);
  if (!tags.ok()) return tags.error();
  // Covers a database that lost its content while the status still records a scan; waiting for the
  // interval would leave policies without tags.
  if ((*tags)->empty()) return ScanDecision{true, interval, "no tags in database"};
  // A 10 minute interval and a scan 4 minutes ago leave 6 minutes. Less than a second left counts
  // as due, which avoids a pass that would come back almost at once.
  const Duration remaining = interval - (now - obj.status.last_scan_result->scan_time);
  if (remaining < std::chrono::seconds(1)) {
    return ScanDecision{true, interval, "triggered by interval"};
  }
  return ScanDecision{false, remaining, ""};
}

// The status changes last, after the database has accepted the tags, so a failure at any step
// keeps the previous scan result.
Error ImageRepositoryReconciler::scan(const Context& parent, v1::ImageRepository& obj,
                                      const platform::oci::Reference& ref,
                                      const platform::oci::ClientOptions& options) {
  auto [ctx, cancel] = Context::WithTimeout(parent, obj.GetTimeout());
  platform::oci::Client client(options);
  auto listed = client.ListTags(ctx, ref.repository);
  if (!listed.ok()) return listed.error();
  auto tags = filterOutTags(*listed, obj.GetExclusionList());
  if (!tags.ok()) return tags.error();
  auto latest = sortTagsAndGetLatestTags(*tags);
  const std::string name = ref.repository.Name();
  auto revision = Database->SetTags(name, *tags);
  if (!revision.ok()) {
    return Error::Wrapf(revision.error(), "failed to set tags for \"{}\"", name);
  }
  // The count is taken after exclusion, and the time is read here rather than from pass.now, so
  // the interval runs from the end of the scan.
  obj.status.last_scan_result =
      v1::ScanResult{*revision, static_cast<int64_t>(tags->size()),
                     WholeSeconds(platform::core::Now()), std::move(latest)};
  return {};
}

}  // namespace drisken::controller
