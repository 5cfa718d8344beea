// Waiting for a set of objects to become healthy (through the status
// poller) and for deleted objects to disappear.
#include <atomic>
#include <set>

#include "pkg/kstatus/polling/collector/collector.h"
#include "pkg/kstatus/status/status.h"
#include "pkg/ssa/manager.h"
#include "pkg/ssa/utils/utils.h"
#include "platform/json/json.h"
#include "platform/kube/errors.h"
#include "platform/kube/types/gvk.h"

namespace pkg::ssa {

using json = platform::json::Json;
namespace st = kstatus::status;
namespace ev = kstatus::polling::event;
using kstatus::polling::collector::ResourceStatusCollector;
using platform::core::ErrorKind;

namespace {

st::Status Aggregate(const ev::ResourceStatuses& records) {
  bool any_unknown = false, all_current = true;
  for (const auto& r : records) {
    if (r->status == st::kFailed) return st::kFailed;
    if (r->status == st::kUnknown) any_unknown = true;
    if (r->status != st::kCurrent) all_current = false;
  }
  if (any_unknown) return st::kUnknown;
  return all_current ? st::kCurrent : st::kInProgress;
}

bool Cancelled(const Context& ctx) { return ctx.Done() && ctx.Err().Is(ErrorKind::kCanceled); }

}  // namespace

Error ResourceManager::WaitForSet(const Context& ctx, const object::ObjMetadataSet& set,
                                  const WaitOptions& opts) {
  if (!poller_) return Error::New("no status poller to wait with");
  ResourceStatusCollector collector(set);
  auto w = Context::WithTimeout(ctx, opts.timeout);
  auto poll = poller_->Poll(w.ctx, set, {opts.interval});

  // Written by the observer on the listener's thread, read after it ended.
  std::map<object::ObjMetadata, ev::ResourceStatusPtr> last_status;
  std::atomic<bool> ended_early{false};
  auto observer = [&](ResourceStatusCollector& c, const ev::Event&) {
    auto observation = c.LatestObservation();
    int failed = 0;
    for (const auto& r : observation.resource_statuses) {
      if (!(r->error && r->error.Is(ErrorKind::kDeadlineExceeded))) last_status[r->identifier] = r;
      if (r->status == st::kFailed) ++failed;
    }
    if (Aggregate(observation.resource_statuses) == st::kCurrent ||
        (opts.fail_fast && failed > 0)) {
      ended_early = true;
      w.cancel();
    }
  };
  auto results = collector.ListenWithObserver(w.ctx, poll.events_ptr(), observer);
  Error event_error;
  if (auto r = results->Receive(Context::Background())) event_error = r->err;
  // Stop the poll and the listener before reading what the observer wrote.
  w.cancel();
  poll = {};
  // The results close after the listener's last observer call.
  while (results->Receive(Context::Background())) {
  }

  // Only the caller's cancellation is the context's error; a caller deadline
  // is one more time limit, reported with the objects still in progress.
  if (!ended_early && !event_error && Cancelled(ctx)) return ctx.Err();
  if (event_error) return event_error;

  const bool timed_out = !ended_early;
  std::vector<std::string> problems;
  std::set<object::ObjMetadata> seen;
  for (const auto& id : set) {
    if (!seen.insert(id).second) continue;
    auto it = last_status.find(id);
    if (it == last_status.end()) {
      problems.push_back("can't determine status for " + utils::FmtObjMetadata(id));
      continue;
    }
    const auto& rs = *it->second;
    if (rs.status == st::kFailed || (timed_out && rs.status != st::kCurrent)) {
      std::string p = fmt::format("{} status: '{}'", utils::FmtObjMetadata(id), rs.status);
      if (rs.error) p += ": " + rs.error.text();
      problems.push_back(std::move(p));
    }
  }
  if (problems.empty()) return {};
  std::string joined;
  for (const auto& p : problems) joined += (joined.empty() ? "" : ", ") + p;
  return Error::Format("{}: [{}]",
                       timed_out ? "timeout waiting for" : "failed early due to stalled resources",
                       joined);
}

Error ResourceManager::WaitForSetTermination(const Context& ctx, const ChangeSet& change_set,
                                             const WaitOptions& opts) {
  std::vector<json> objects;
  for (const auto& e : change_set.entries) {
    if (e.action != kDeletedAction) continue;
    const auto& id = e.obj_metadata;
    json obj = {
        {"apiVersion", platform::kube::JoinAPIVersion(id.group_kind.group, e.group_version)},
        {"kind", id.group_kind.kind},
        {"metadata", {{"name", id.name}}}};
    if (!id.namespace_.empty()) obj["metadata"]["namespace"] = id.namespace_;
    objects.push_back(std::move(obj));
  }
  if (objects.empty()) return {};
  return WaitForTermination(ctx, objects, opts);
}

Error ResourceManager::WaitForTermination(const Context& ctx, const std::vector<json>& objects,
                                          const WaitOptions& opts) {
  // One time limit shared by all objects.
  auto w = Context::WithTimeout(ctx, opts.timeout);
  const auto interval =
      std::max<platform::core::Duration>(opts.interval, std::chrono::milliseconds(10));
  for (const json& obj : objects) {
    for (;;) {
      auto got = platform::kube::GetObject(*client_, w.ctx, obj);
      // A kind the server no longer serves (its definition was deleted after
      // its objects) has no objects left.
      if (!got.ok() &&
          (platform::kube::IsNotFound(got.error()) || platform::kube::IsNoKindMatch(got.error()))) {
        break;
      }
      Error e = got.ok() ? Error() : got.error();
      if (!e && w.ctx.WaitFor(interval)) e = w.ctx.Err();
      if (Cancelled(ctx)) return ctx.Err();
      if (e) return Error::Wrapf(e, "{} termination timeout", utils::FmtUnstructured(obj));
    }
  }
  return {};
}

}  // namespace pkg::ssa
