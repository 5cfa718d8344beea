/*
 * Competes for a Kubernetes Lease object and keeps it renewed, so that a single candidate leads.
 * Acquire repeats TryAcquireOrRenew until it holds the lease, Renew goes on calling it to keep the
 * lease, and Release clears the holder on shutdown. The calls belong in that order and on one
 * thread, since observed_ and observed_at_ carry the last seen spec between attempts without a
 * lock. Updates send back the object just read, whose resourceVersion lets the API server reject a
 * write that raced with another candidate.
 */
#include "platform/kube/controller/leader_election.h"

#include <unistd.h>

#include <random>

#include "platform/json/json.h"
#include "platform/kube/controller/metrics.h"
#include "platform/kube/errors.h"
#include "platform/log/logger.h"

namespace platform::kube::controller {

using core::Error;
using Json = platform::json::Json;

namespace {
const GroupVersionResource kLeases{"coordination.k8s.io", "v1", "leases"};
}

std::string FormatMicroTime(core::Time t) {
  // Rounding down keeps the microseconds non-negative before 1970 too: -0.25 s splits into second
  // -1 and 750000 microseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string DefaultIdentity() {
  char host[256] = {};
  // The buffer is zeroed and its last byte held back, so host stays terminated even when a long
  // name is cut.
  gethostname(host, sizeof host - 1);
  std::random_device rd;
  std::mt19937_64 rng((uint64_t(rd()) << 32) ^ rd());
  uint64_t a = rng(), b = rng();
  // Version 4 UUID layout.
  a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  // The top two bits become 10, the UUID variant, so the fourth group starts with 8, 9, a or b.
  b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  return fmt::format("{}_{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", host, uint32_t(a >> 32),
                     uint16_t(a >> 16), uint16_t(a), uint16_t(b >> 48), b & 0xFFFFFFFFFFFFULL);
}

LeaderElector::LeaderElector(std::shared_ptr<DynamicClient> client, LeaderElectionConfig config)
    : client_(std::move(client)), config_(std::move(config)) {}

// Reads the lease, then creates it, leaves it alone or updates it. False means another candidate
// holds it unexpired; an error means a read or write failed.
core::Result<bool> LeaderElector::TryAcquireOrRenew(const core::Context& ctx) {
  auto now = core::Now();
  std::string now_text = FormatMicroTime(now);
  int64_t duration_s =
      std::chrono::duration_cast<std::chrono::seconds>(config_.lease_duration).count();
  auto current = client_->Get(ctx, kLeases, config_.lease_namespace, config_.lease_name);
  if (!current.ok()) {
    // Only a missing lease leads to creation; another read error says nothing about who holds it.
    if (!IsNotFound(current.error())) return current.error();
    Json lease = {
        {"apiVersion", "coordination.k8s.io/v1"},
        {"kind", "Lease"},
        {"metadata", {{"name", config_.lease_name}, {"namespace", config_.lease_namespace}}},
        {"spec",
         {{"holderIdentity", config_.identity},
          {"leaseDurationSeconds", duration_s},
          {"acquireTime", now_text},
          {"renewTime", now_text},
          {"leaseTransitions", 0}}}};
    auto created = client_->Create(ctx, kLeases, config_.lease_namespace, lease);
    if (!created.ok()) return created.error();
    observed_ = (*created)["spec"];
    observed_at_ = std::chrono::steady_clock::now();
    return true;
  }
  Json spec = current->is_object() && current->contains("spec") && (*current)["spec"].is_object()
                  ? (*current)["spec"]
                  : Json::object();
  // A changed spec shows a live holder and restarts the local clock. A candidate's first look does
  // so too, so even a long-dead holder keeps the lease for one more full duration.
  if (spec != observed_) {
    observed_ = spec;
    observed_at_ = std::chrono::steady_clock::now();
  }
  std::string holder = json::StringField(spec, "holderIdentity");
  int64_t held_for = json::IntField(spec, "leaseDurationSeconds");
  // With a duration of 15 seconds and the last change seen at local second 100, the lease expires
  // after 115, whatever its renewTime says.
  bool expired = std::chrono::steady_clock::now() > observed_at_ + std::chrono::seconds(held_for);
  if (!holder.empty() && holder != config_.identity && !expired) return false;

  Json updated = *current;
  Json& s = updated["spec"];
  if (holder != config_.identity) {
    s["acquireTime"] = now_text;
    // Taking over an expired lease from another holder turns 3 into 4; taking a released one,
    // whose holder is empty, keeps 3.
    s["leaseTransitions"] = json::IntField(spec, "leaseTransitions") + (holder.empty() ? 0 : 1);
  }
  s["holderIdentity"] = config_.identity;
  s["leaseDurationSeconds"] = duration_s;
  s["renewTime"] = now_text;
  auto written = client_->Update(ctx, kLeases, config_.lease_namespace, updated);
  if (!written.ok()) return written.error();
  // Storing the server's reply makes the next read compare equal unless the spec was written in
  // between.
  observed_ = (*written)["spec"];
  observed_at_ = std::chrono::steady_clock::now();
  return true;
}

bool LeaderElector::Acquire(const core::Context& ctx) {
  auto log = log::Default();
  std::string desc = config_.lease_namespace + "/" + config_.lease_name;
  log.Info("attempting to acquire leader lease...", {{"lease", desc}});
  while (!ctx.Done()) {
    auto got = TryAcquireOrRenew(ctx);
    if (got.ok() && *got) {
      log.Info("successfully acquired lease", {{"lease", desc}});
      Metrics().leader_election_master_status.Add({{"name", config_.lease_name}}).Set(1);
      return true;
    }
    // An error that comes with the end of the context is part of shutdown and is not logged.
    if (!got.ok() && !ctx.Done())
      log.Error(got.error(), "error retrieving resource lock", {{"lease", desc}});
    ctx.WaitFor(config_.retry_period);
  }
  return false;
}

Error LeaderElector::Renew(const core::Context& ctx) {
  auto last_renew = std::chrono::steady_clock::now();
  while (!ctx.WaitFor(config_.retry_period)) {
    // The limit keeps one hanging request from blocking the loop beyond the renew deadline.
    auto attempt = core::Context::WithTimeout(ctx, config_.renew_deadline);
    auto got = TryAcquireOrRenew(attempt.ctx);
    attempt.cancel();
    if (got.ok() && *got) {
      last_renew = std::chrono::steady_clock::now();
      continue;
    }
    if (ctx.Done()) break;
    // One failed attempt is not yet a loss. With the default 10 seconds, a failure 4 seconds after
    // the last success is retried, while one after 12 seconds ends leadership.
    if (std::chrono::steady_clock::now() - last_renew > config_.renew_deadline) {
      Metrics().leader_election_master_status.Add({{"name", config_.lease_name}}).Set(0);
      Error cause = got.ok() ? Error::New("the lease is held by another candidate") : got.error();
      return Error::Wrapf(cause, "leader election lost");
    }
  }
  Metrics().leader_election_master_status.Add({{"name", config_.lease_name}}).Set(0);
  return {};
}

void LeaderElector::Release() {
  // The manager's context has ended; the release gets a few seconds of its
  // own and a few attempts, so that a transient failure does not leave the
  // others waiting for the lease to expire.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  std::string desc = config_.lease_namespace + "/" + config_.lease_name;
  Error last;
  for (int attempt = 0; attempt < 3 && !ctx.ctx.Done(); ++attempt) {
    if (attempt > 0) ctx.ctx.WaitFor(std::chrono::milliseconds(100));
    // Each attempt reads the lease afresh, so a write refused for a stale resourceVersion can
    // succeed next time.
    auto current = client_->Get(ctx.ctx, kLeases, config_.lease_namespace, config_.lease_name);
    if (!current.ok()) {
      last = current.error();
      continue;
    }
    if (!current->is_object() ||
        json::StringField((*current)["spec"], "holderIdentity") != config_.identity)
      return;  // not ours any more
    Json updated = *current;
    std::string now_text = FormatMicroTime(core::Now());
    // An empty holder lets TryAcquireOrRenew in another candidate skip the expiry test and take
    // the lease at once.
    updated["spec"]["holderIdentity"] = "";
    updated["spec"]["leaseDurationSeconds"] = 1;
    updated["spec"]["renewTime"] = now_text;
    updated["spec"]["acquireTime"] = now_text;
    auto written = client_->Update(ctx.ctx, kLeases, config_.lease_namespace, updated);
    if (written.ok()) {
      log::Default().Info("released leader lease", {{"lease", desc}});
      ctx.cancel();
      return;
    }
    last = written.error();
  }
  log::Default().Error(last, "failed to release lease", {{"lease", desc}});
  ctx.cancel();
}

}  // namespace platform::kube::controller
