/*
 * Keeps a store in step with a server's resource and tells handlers what changed. Run lists the
 * resource, replaces the store and sends the differences as events, then watches from the listed
 * version, updating the store before it calls handlers. The version in rv carries over from one
 * watch to the next until it expires or repeated failures force a new list. Handlers run under
 * handlers_mu_; synced_ turns true once the first list has been dispatched, which releases
 * WaitForSync.
 */
#include "platform/kube/cache/informer.h"

#include <random>
#include <set>

#include "platform/kube/errors.h"

namespace platform::kube::cache {

using core::Error;

Informer::Informer(std::shared_ptr<DynamicClient> client, InformerOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

void Informer::AddEventHandler(EventHandler handler) {
  std::lock_guard lock(handlers_mu_);
  // A handler added after the first sync is told of the store's contents as adds. The lock covers
  // both replay and registration, so Dispatch cannot run in the middle.
  if (synced_.load() && handler.on_add) {
    for (const DocumentPtr& doc : store_.List()) {
      handler.on_add(CreateEvent{std::make_shared<const Json>(doc->ToJson())});
    }
  }
  handlers_.push_back(std::move(handler));
}

void Informer::Dispatch(const std::function<void(const EventHandler&)>& fn) {
  std::lock_guard lock(handlers_mu_);
  for (const EventHandler& h : handlers_) fn(h);
}

void Informer::ReportError(const Error& err) {
  if (options_.on_error) options_.on_error(err);
}

Error Informer::ListAndReplace(const core::Context& ctx, std::string* resource_version) {
  ListOptions lo;
  lo.label_selector = options_.label_selector;
  lo.field_selector = options_.field_selector;
  lo.limit = options_.page_size;
  auto list = client_->ListAll(ctx, options_.resource, options_.namespace_, lo);
  if (!list.ok()) return list.error();
  *resource_version = ResourceVersionOf(*list);

  std::string api_version = list->value("apiVersion", "");
  std::string kind = list->value("kind", "");
  // "PodList" becomes "Pod"; a kind that is just "List" stays whole.
  if (kind.size() > 4 && kind.compare(kind.size() - 4, 4, "List") == 0)
    kind.resize(kind.size() - 4);
  std::vector<ObjectPtr> objects;
  objects.reserve((*list)["items"].size());
  for (Json& item : (*list)["items"]) {
    // Items of built-in lists carry no kind; give every cached object one.
    if (!item.contains("kind")) item["kind"] = kind;
    if (!item.contains("apiVersion")) item["apiVersion"] = api_version;
    // Runs before keys and versions are read, so the comparison below and the store both work on
    // the transformed object.
    if (options_.transform) options_.transform(item);
    objects.push_back(std::make_shared<const Json>(std::move(item)));
  }
  list = Json();  // release the list before the store takes the objects

  // Work out what changed against the store before replacing it; the old
  // objects of changes are materialised for the handlers.
  auto materialise = [](const DocumentPtr& doc) {
    return doc ? std::make_shared<const Json>(doc->ToJson()) : nullptr;
  };
  std::vector<std::pair<ObjectPtr, ObjectPtr>> changes;  // (old, new); new null means deleted
  std::set<std::string> seen;
  for (const ObjectPtr& obj : objects) {
    std::string key = KeyOf(*obj);
    seen.insert(key);
    DocumentPtr old = store_.Get(key);
    // An object whose version matches the stored one gets no event, so a relist reports only
    // differences. A null old marks a new key.
    if (!old || ResourceVersionOf(old->root()) != ResourceVersionOf(*obj)) {
      changes.emplace_back(materialise(old), obj);
    }
  }
  for (const std::string& key : store_.Keys()) {
    if (!seen.count(key)) changes.emplace_back(materialise(store_.Get(key)), nullptr);
  }
  store_.Replace(objects);
  lists_.fetch_add(1);
  // The parsed objects go as soon as handlers have had them, so a synced
  // informer holds only its store.
  objects = {};
  seen.clear();
  for (auto& change : changes) {
    auto [old, obj] = std::move(change);
    if (!obj) {
      Dispatch([&](const EventHandler& h) {
        // The list has no object for a vanished key, so handlers get the last one the store held.
        if (h.on_delete) h.on_delete(DeleteEvent{old, true});
      });
    } else if (!old) {
      Dispatch([&](const EventHandler& h) {
        if (h.on_add) h.on_add(CreateEvent{obj});
      });
    } else {
      Dispatch([&](const EventHandler& h) {
        if (h.on_update) h.on_update(UpdateEvent{old, obj});
      });
    }
  }
  changes = {};
  // Only the first successful list finds synced_ false. Taking sync_mu_ before notifying means a
  // waiter either sees the flag or is already waiting, so the wake-up is not lost.
  if (!synced_.exchange(true)) {
    std::lock_guard lock(sync_mu_);
    sync_cv_.notify_all();
  }
  return {};
}

void Informer::Run(const core::Context& ctx) {
  std::mt19937 rng(std::random_device{}());
  auto backoff = std::chrono::milliseconds(500);
  const auto max_backoff = std::chrono::seconds(30);
  while (!ctx.Done()) {
    std::string rv;
    if (Error e = ListAndReplace(ctx, &rv)) {
      if (ctx.Done()) break;
      ReportError(Error::Wrapf(e, "failed to list {}", options_.resource.String()));
      ctx.WaitFor(backoff);
      // Successive failures wait 0.5, 1, 2, 4, 8, 16 and then 30 seconds; a successful list starts
      // again at 0.5.
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, max_backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(500);
    // Watch until the version expires, resuming from the last version seen.
    int failures = 0;
    while (!ctx.Done()) {
      WatchOptions wo;
      wo.label_selector = options_.label_selector;
      wo.field_selector = options_.field_selector;
      wo.resource_version = rv;
      // Between 300 and 599 seconds, drawn anew for each watch, which spreads out the reconnects
      // of many informers.
      wo.timeout_seconds = 300 + static_cast<int>(rng() % 300);
      Error e =
          client_->Watch(ctx, options_.resource, options_.namespace_, wo, [&](WatchEvent& ev) {
            // Read before the transform and the move below, either of which could leave the object
            // without its version.
            std::string new_rv = ResourceVersionOf(ev.object);
            if (ev.type == WatchEventType::kBookmark) {
              if (!new_rv.empty()) rv = new_rv;
              return true;
            }
            if (options_.transform) options_.transform(ev.object);
            auto obj = std::make_shared<const Json>(std::move(ev.object));
            if (ev.type == WatchEventType::kDeleted) {
              ObjectPtr old = store_.Remove(KeyOf(*obj));
              Dispatch([&](const EventHandler& h) {
                if (h.on_delete) h.on_delete(DeleteEvent{obj, false});
              });
            } else {
              ObjectPtr old = store_.Upsert(*obj);
              // Whether the store returned an earlier object decides between update and add, not
              // the event's type: an added event for a key already stored reaches handlers as an
              // update.
              if (old) {
                Dispatch([&](const EventHandler& h) {
                  if (h.on_update) h.on_update(UpdateEvent{old, obj});
                });
              } else {
                Dispatch([&](const EventHandler& h) {
                  if (h.on_add) h.on_add(CreateEvent{obj});
                });
              }
            }
            if (!new_rv.empty()) rv = new_rv;
            failures = 0;
            return true;
          });
      if (ctx.Done()) return;
      if (!e) continue;      // the server ended the watch: resume
      if (IsGone(e)) break;  // the version expired: list again
      ReportError(Error::Wrapf(e, "failed to watch {}", options_.resource.String()));
      // Failures one to four wait 200, 400, 600 and 800 ms; the fifth goes straight to a new list.
      // An event other than a bookmark resets the count.
      if (++failures >= 5) break;  // the server may have lost our version: list again
      ctx.WaitFor(std::chrono::milliseconds(200) * failures);
    }
  }
}

bool Informer::WaitForSync(const core::Context& ctx) {
  // Cancellation must wake the wait below. The callback takes sync_mu_, so it cannot notify
  // between the check of the condition and the start of the wait.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(sync_mu_);
    sync_cv_.notify_all();
  });
  std::unique_lock lock(sync_mu_);
  sync_cv_.wait(lock, [&] { return synced_.load() || ctx.Done(); });
  // True if the first list finished, even when ctx is done as well.
  return synced_.load();
}

}  // namespace platform::kube::cache
