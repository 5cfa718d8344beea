/*
 * Runs a set of controllers together with the informers, servers and background tasks they depend
 * on. New builds the clients and the cache reader, callers then register controllers, checks and
 * runnables, and Start brings everything up in stages and blocks until its context ends or a part
 * fails. The stages are servers, informers and leaderless tasks, cache sync, leadership, and last
 * the controllers and leader tasks. Shutdown joins the leader work first and stops the servers
 * last. mu_ guards the registration lists, the informer maps and the informer threads, while a
 * cancellable context shared by the threads carries the stop signal.
 */
#include "platform/kube/controller/manager.h"

#include <cstdlib>
#include <fstream>

#include "platform/core/strings.h"
#include "platform/kube/controller/metrics.h"
#include "platform/log/logger.h"

namespace platform::kube::controller {

using core::Error;
using core::Result;
namespace server = http::server;

namespace {

// ":8080" listens on every interface; "0" switches the server off.
std::string ListenAddress(const std::string& addr) {
  if (!addr.empty() && addr.front() == ':') return "0.0.0.0" + addr;
  return addr;
}

// The namespace of the leader lease: RUNTIME_NAMESPACE, else the
// service account's namespace, else "default".
std::string LeaseNamespace() {
  // A variable that is set but empty counts as unset.
  if (const char* ns = std::getenv("RUNTIME_NAMESPACE"); ns != nullptr && *ns != '\0') return ns;
  std::ifstream in(std::string(kServiceAccountDir) + "/namespace");
  std::string ns;
  // Only the first line is read, and a blank one falls through to "default".
  if (in && std::getline(in, ns) && !core::TrimSpace(ns).empty())
    return std::string(core::TrimSpace(ns));
  return "default";
}

void SendText(server::ResponseWriter& w, int status, std::string body) {
  server::Response resp;
  resp.status = status;
  resp.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                  {"X-Content-Type-Options", "nosniff"}};
  resp.body = std::move(body);
  (void)w.Send(resp);
}

}  // namespace

Manager::Manager(RestConfig config, ManagerOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

// Stops the servers because their handlers capture this. It matters when Start returns early, for
// instance when the health server is up but the metrics server cannot listen.
Manager::~Manager() {
  if (health_server_) health_server_->Stop();
  if (metrics_server_) metrics_server_->Stop();
}

// Builds in dependency order: the REST client feeds the dynamic client and the mapper, and those
// two feed the typed client. A missing election id is refused here, before anything runs.
Result<std::unique_ptr<Manager>> Manager::New(RestConfig config, ManagerOptions options) {
  std::unique_ptr<Manager> m(new Manager(std::move(config), std::move(options)));
  auto rest = RestClient::New(m->config_);
  if (!rest.ok()) return rest.error();
  m->client_ = std::make_shared<DynamicClient>(*rest);
  m->mapper_ = std::make_shared<RESTMapper>(*rest);
  m->typed_client_ = std::make_shared<ServerClient>(m->client_, m->mapper_);
  // The callbacks below keep this raw pointer. It stays valid because the manager lives on the
  // heap and owns the reader that holds them.
  Manager* self = m.get();
  m->cache_reader_ = std::make_unique<cache::CacheReader>(
      [self](const core::Context& ctx, const GroupVersionKind& gvk) {
        return self->GetInformer(ctx, gvk);
      },
      [self](const core::Context& ctx, const GroupVersionKind& gvk) {
        return self->mapper_->RESTMappingFor(ctx, gvk);
      });
  if (m->options_.identity.empty()) m->options_.identity = DefaultIdentity();
  if (m->options_.leader_election) {
    if (m->options_.leader_election_id.empty()) {
      return Error::New("LeaderElectionID must be configured", core::ErrorKind::kInvalid);
    }
    if (m->options_.leader_election_namespace.empty())
      m->options_.leader_election_namespace = LeaseNamespace();
  }
  Metrics();  // registers the framework series and the client observer
  return m;
}

Result<cache::Informer*> Manager::GetInformer(const core::Context& ctx,
                                              const GroupVersionKind& gvk) {
  return InformerFor(ctx, gvk, false);
}

Result<cache::Informer*> Manager::GetMetadataInformer(const core::Context& ctx,
                                                      const GroupVersionKind& gvk) {
  return InformerFor(ctx, gvk, true);
}

// Finds or creates the informer of a kind in one of two separate maps, so a full and a
// metadata-only informer of the same kind can exist side by side.
Result<cache::Informer*> Manager::InformerFor(const core::Context& ctx, const GroupVersionKind& gvk,
                                              bool metadata_only) {
  auto& informers = metadata_only ? metadata_informers_ : informers_;
  {
    std::lock_guard lock(mu_);
    auto it = informers.find(gvk);
    if (it != informers.end()) return it->second.get();
  }
  // The mapping is looked up without mu_, so a slow lookup does not hold up other users of the
  // manager.
  auto mapping = mapper_->RESTMappingFor(ctx, gvk);
  if (!mapping.ok()) return mapping.error();
  std::lock_guard lock(mu_);
  // Another thread may have added the kind while mu_ was free. Without this second look, emplace
  // would keep the older informer and drop the new one, leaving raw dangling.
  auto it = informers.find(gvk);
  if (it != informers.end()) return it->second.get();
  cache::InformerOptions io;
  io.resource = mapping->resource;
  // Cluster-scoped kinds get no namespace, even when the cache is limited to one.
  io.namespace_ = mapping->namespaced ? options_.namespace_ : "";
  if (auto sel = options_.label_selectors.find(gvk); sel != options_.label_selectors.end()) {
    io.label_selector = sel->second;
  }
  io.transform = options_.cache_transform;
  if (metadata_only) {
    // The caller's transform runs first and still sees the whole object; then only three keys are
    // kept. A Secret with apiVersion, kind, metadata, type and data loses the last two.
    io.transform = [then = options_.cache_transform](cache::Json& obj) {
      if (then) then(obj);
      cache::Json kept = cache::Json::object();
      for (const char* key : {"apiVersion", "kind", "metadata"}) {
        if (auto f = obj.find(key); f != obj.end()) kept[key] = std::move(*f);
      }
      obj = std::move(kept);
    };
  }
  std::string what = gvk.String();
  // The kind is captured as a copy, because gvk is a reference that may not outlive this call.
  io.on_error = [what](const Error& e) {
    log::Default().Error(e, "informer error", {{"kind", what}});
  };
  auto informer = std::make_unique<cache::Informer>(client_, std::move(io));
  cache::Informer* raw = informer.get();
  informers.emplace(gvk, std::move(informer));
  // Before Start the informer is only stored, and Start launches it; afterwards it has to be
  // launched here.
  if (started_) StartInformerLocked(raw);
  return raw;
}

// The caller must hold mu_, which guards run_ctx_ and informer_threads_. The thread gets its own
// copy of the context.
void Manager::StartInformerLocked(cache::Informer* informer) {
  core::Context ctx = run_ctx_;
  informer_threads_.emplace_back([informer, ctx] { informer->Run(ctx); });
}

// The returned reference survives later additions, because the vector holds pointers. Register
// before calling Start, which goes through the list once, when it begins to lead.
Controller& Manager::NewController(ControllerOptions options, ReconcileFunc reconcile) {
  std::lock_guard lock(mu_);
  controllers_.push_back(std::make_unique<Controller>(std::move(options), std::move(reconcile)));
  return *controllers_.back();
}

// Callers asking for the same name share one recorder, which Start flushes during shutdown.
std::shared_ptr<EventRecorder> Manager::GetEventRecorderFor(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& r = recorders_[name];
  if (!r) r = std::make_shared<EventRecorder>(client_, name);
  return r;
}

Error Manager::AddReadyzCheck(const std::string& name, Checker check) {
  std::lock_guard lock(mu_);
  // HandleHealth reads the check maps without a lock, so they must not change once serving begins.
  if (started_)
    return Error::New("unable to add readyz checker: health probes are already being served");
  if (readyz_.count(name))
    return Error::New(fmt::format("readyz checker {} already exists", core::Quote(name)));
  readyz_[name] = std::move(check);
  return {};
}

Error Manager::AddHealthzCheck(const std::string& name, Checker check) {
  std::lock_guard lock(mu_);
  if (started_)
    return Error::New("unable to add healthz checker: health probes are already being served");
  if (healthz_.count(name))
    return Error::New(fmt::format("healthz checker {} already exists", core::Quote(name)));
  healthz_[name] = std::move(check);
  return {};
}

void Manager::Add(Runnable runnable, bool needs_leader_election) {
  std::lock_guard lock(mu_);
  runnables_.emplace_back(std::move(runnable), needs_leader_election);
}

// Answers "/healthz" and "/readyz" with a summary of their checks, and a path below them, such as
// "/readyz/db", with the result of that one check.
void Manager::HandleHealth(server::Request& req, server::ResponseWriter& w) {
  std::string_view path = req.path;
  const std::map<std::string, Checker>* checks = nullptr;
  std::string_view rest;
  for (auto [prefix, set] :
       {std::pair<std::string_view, const std::map<std::string, Checker>*>{"/healthz", &healthz_},
        {"/readyz", &readyz_}}) {
    if (path.substr(0, prefix.size()) == prefix) {
      rest = path.substr(prefix.size());
      // The remainder must be empty or start with a slash, so "/healthzfoo" leaves "foo" and ends
      // in a 404.
      if (rest.empty() || rest == "/" || rest.front() == '/') {
        checks = set;
        break;
      }
    }
  }
  if (checks == nullptr) {
    SendText(w, 404, "404 page not found\n");
    return;
  }
  if (!rest.empty() && rest != "/") {
    std::string name = server::PercentDecode(rest.substr(1));
    auto it = checks->find(name);
    if (it == checks->end()) {
      SendText(w, 404, "404 page not found\n");
      return;
    }
    // A check asked for by name returns its error text, unlike the summary, which withholds it.
    if (Error e = it->second()) {
      SendText(w, 500, fmt::format("internal server error: {}\n", e.text()));
      return;
    }
    SendText(w, 200, "ok");
    return;
  }
  // This is a plain substring search, so "verbose=0" turns the report on as well.
  bool verbose = req.query.find("verbose") != std::string::npos;
  std::string report;
  bool failed = false;
  // The loop goes on after a failure so that the report covers the whole set. With no checks
  // registered, the answer is 200.
  for (const auto& [name, check] : *checks) {
    if (Error e = check()) {
      failed = true;
      report += fmt::format("[-]{} failed: reason withheld\n", name);
    } else {
      report += fmt::format("[+]{} ok\n", name);
    }
  }
  // "/healthz" yields "healthz" here, while "/readyz" yields only six characters and so falls to
  // the other name.
  std::string kind = path.substr(1, 7) == "healthz" ? "healthz" : "readyz";
  if (failed) {
    SendText(w, 500, report + kind + " check failed\n");
  } else if (verbose) {
    SendText(w, 200, report + kind + " check passed\n");
  } else {
    SendText(w, 200, "ok");
  }
}

void Manager::HandleMetrics(server::Request& req, server::ResponseWriter& w) {
  // The built-in path is tested first, so an extra handler registered for "/metrics" is not
  // reached.
  if (req.path == "/metrics") {
    server::Response resp;
    resp.headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}};
    resp.body = SerializeMetrics();
    (void)w.Send(resp);
    return;
  }
  auto it = options_.metrics_extra_handlers.find(req.path);
  if (it != options_.metrics_extra_handlers.end()) {
    it->second(req, w);
    return;
  }
  SendText(w, 404, "404 page not found\n");
}

Error Manager::StartServers() {
  // Both "0" and an empty address leave the server off, and its port then stays 0.
  if (options_.health_probe_bind_address != "0" && !options_.health_probe_bind_address.empty()) {
    server::Options so;
    so.address = ListenAddress(options_.health_probe_bind_address);
    auto s = server::Server::Start(
        so, [this](server::Request& r, server::ResponseWriter& w) { HandleHealth(r, w); });
    if (!s.ok())
      return Error::Wrapf(s.error(), "failed to start health probe server on {}", so.address);
    health_server_ = std::move(*s);
    health_port_ = health_server_->port();
    log::Default().Info("starting server",
                        {{"name", "health probe"}, {"addr", health_server_->address()}});
  }
  if (options_.metrics_bind_address != "0" && !options_.metrics_bind_address.empty()) {
    server::Options so;
    so.address = ListenAddress(options_.metrics_bind_address);
    auto s = server::Server::Start(
        so, [this](server::Request& r, server::ResponseWriter& w) { HandleMetrics(r, w); });
    if (!s.ok()) return Error::Wrapf(s.error(), "failed to start metrics server on {}", so.address);
    metrics_server_ = std::move(*s);
    metrics_port_ = metrics_server_->port();
    log::Default().Info("Starting metrics server", {{"bindAddress", metrics_server_->address()}});
  }
  return {};
}

Error Manager::Start(const core::Context& parent) {
  // A child context lets a failing task stop the whole run without cancelling the caller's
  // context.
  auto run = core::Context::WithCancel(parent);
  const core::Context& ctx = run.ctx;
  {
    std::lock_guard lock(mu_);
    // started_ is not reset, so a manager runs once.
    if (started_) return Error::New("manager already started");
    started_ = true;
    // Informers created later, through InformerFor, run under this same context.
    run_ctx_ = ctx;
  }
  // Serving starts this early so that probes get answers while caches sync and while a standby
  // waits for the lease.
  if (Error e = StartServers()) return e;

  std::mutex err_mu;
  Error first_error;
  auto fail = [&](const Error& e) {
    {
      std::lock_guard lock(err_mu);
      // Only the first error is kept, as later ones are often just the effect of the cancellation
      // below.
      if (!first_error) first_error = e;
    }
    run.cancel();
  };

  // Declared after fail and first_error, so the threads are joined before the objects they refer
  // to are destroyed.
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    for (auto* set : {&informers_, &metadata_informers_}) {
      for (auto& [gvk, informer] : *set) StartInformerLocked(informer.get());
    }
    for (auto& [runnable, needs_leader] : runnables_) {
      if (needs_leader) continue;
      tasks.emplace_back([&, r = runnable] {
        if (Error e = r(ctx)) fail(e);
      });
    }
  }

  // Caches first: controllers must see the world before they act on it.
  {
    // The pointers are copied so that the wait runs without mu_, which InformerFor needs.
    std::vector<cache::Informer*> to_sync;
    {
      std::lock_guard lock(mu_);
      for (auto* set : {&informers_, &metadata_informers_}) {
        for (auto& [gvk, informer] : *set) to_sync.push_back(informer.get());
      }
    }
    for (cache::Informer* inf : to_sync) {
      if (!inf->WaitForSync(ctx)) break;
    }
  }

  std::unique_ptr<LeaderElector> elector;
  // If the run was cancelled during the sync, neither the election nor the controllers start.
  bool leading = !ctx.Done();
  if (leading && options_.leader_election) {
    LeaderElectionConfig lc;
    lc.lease_name = options_.leader_election_id;
    lc.lease_namespace = options_.leader_election_namespace;
    lc.identity = options_.identity;
    lc.lease_duration = options_.lease_duration;
    lc.renew_deadline = options_.renew_deadline;
    lc.retry_period = options_.retry_period;
    lc.release_on_cancel = options_.leader_election_release_on_cancel;
    elector = std::make_unique<LeaderElector>(client_, lc);
    // A standby blocks here while its informers and leaderless tasks keep running, so its caches
    // are warm when it takes over.
    leading = elector->Acquire(ctx);
  }

  std::vector<std::jthread> leader_tasks;
  auto controllers_done = core::Context::WithCancel(ctx);
  if (leading) {
    // This is also set without leader election, where a manager leads as soon as its caches are
    // done.
    elected_ = true;
    std::lock_guard lock(mu_);
    for (auto& c : controllers_) {
      leader_tasks.emplace_back([&, ctl = c.get()] {
        if (Error e = ctl->Start(controllers_done.ctx)) fail(e);
      });
    }
    for (auto& [runnable, needs_leader] : runnables_) {
      if (!needs_leader) continue;
      leader_tasks.emplace_back([&, r = runnable] {
        if (Error e = r(controllers_done.ctx)) fail(e);
      });
    }
  }

  bool lost = false;
  if (elector && leading) {
    // Renew on this thread; losing the lease ends the manager with an error.
    if (Error e = elector->Renew(ctx)) {
      lost = true;
      fail(e);
    }
  } else {
    ctx.Wait();
  }
  controllers_done.cancel();
  leader_tasks.clear();  // joins the controllers and leader tasks
  // Only now that no worker runs may another instance take over.
  if (elector && leading && !lost && options_.leader_election_release_on_cancel) elector->Release();
  tasks.clear();
  {
    std::lock_guard lock(mu_);
    // Clearing the vector joins the informer threads. The recorders are flushed afterwards, when
    // the tasks that could still add events have ended.
    informer_threads_.clear();
    for (auto& [name, rec] : recorders_) rec->Flush();
  }
  if (health_server_) health_server_->Stop();
  if (metrics_server_) metrics_server_->Stop();
  log::Default().Info("Stopping and waiting for caches");
  std::lock_guard lock(err_mu);
  return first_error;
}

}  // namespace platform::kube::controller
