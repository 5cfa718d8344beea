/*
 * Runs a poll on its own thread: Poll starts the task, Run does the work, and the event channel is
 * closed once Run returns. Run checks the identifiers, builds one cluster reader for the whole
 * poll, then repeats cycles until the context ends or a step fails. Failures other than
 * cancellation are sent as a last error event.
 */
#include "pkg/kstatus/polling/engine/engine.h"

#include <map>

namespace pkg::kstatus::polling::engine {
namespace {

using platform::core::ErrorKind;

bool IsContextError(const Error& err) {
  return err.Is(ErrorKind::kCanceled) || err.Is(ErrorKind::kDeadlineExceeded);
}

}  // namespace

PollHandle::~PollHandle() {
  // Must come before the members are destroyed: the jthread joins in its destructor and would
  // otherwise wait on a loop nobody has stopped.
  if (cancel_) cancel_();
}

PollHandle PollerEngine::Poll(const Context& ctx, const ObjMetadataSet& ids,
                              const Options& options) const {
  PollHandle handle;
  handle.events_ = std::make_shared<EventChannel>();
  auto child = Context::WithCancel(ctx);
  handle.cancel_ = child.cancel;
  // The task copies the identifiers and options but keeps a plain pointer to the engine, which
  // must outlive the poll.
  handle.task_ = std::jthread([this, ctx = child.ctx, ids, options, events = handle.events_] {
    Run(ctx, ids, options, *events);
    events->Close();
  });
  return handle;
}

Error PollerEngine::ValidateIdentifiers(const Context& ctx, const ObjMetadataSet& ids) const {
  for (const ObjMetadata& id : ids) {
    auto mapping = reader.mapper->MappingFor(ctx, id.group_kind);
    if (!mapping.ok()) {
      if (IsNoMatch(mapping.error())) continue;  // its status reader reports it
      return mapping.error();
    }
    // A Deployment without a namespace stops the poll here, before any cluster reader is built; a
    // cluster-scoped kind that carries a namespace passes.
    if (mapping->namespaced && id.namespace_.empty()) {
      return Error::Format("resource {} {} is namespace scoped, but namespace is not set",
                           id.group_kind.String(), id.name);
    }
  }
  return Error();
}

StatusReader& PollerEngine::ReaderFor(const GroupKind& gk) const {
  for (const auto& r : status_readers) {
    // The first match wins, so the order of status_readers decides which reader takes a kind.
    if (r->Supports(gk)) return *r;
  }
  return *default_status_reader;
}

void PollerEngine::Run(const Context& ctx, const ObjMetadataSet& ids, const Options& options,
                       EventChannel& events) const {
  auto send_error = [&](Error err) {
    Event e;
    e.type = event::Type::kError;
    e.error = std::move(err);
    events.Send(ctx, std::move(e));
  };
  if (Error err = ValidateIdentifiers(ctx, ids)) {
    if (!IsContextError(err)) send_error(err);
    return;
  }
  auto cluster_reader = cluster_reader_factory->New(reader, ids);
  if (!cluster_reader.ok()) {
    send_error(Error::Wrap(cluster_reader.error(), "error creating new ClusterReader"));
    return;
  }

  std::map<ObjMetadata, event::ResourceStatusPtr> previous;
  // One cycle: refresh the reader, then read every object in order and send
  // what changed.
  auto cycle = [&]() -> Error {
    if (Error err = (*cluster_reader)->Sync(ctx)) return err;
    for (const ObjMetadata& id : ids) {
      if (Error err = ctx.Err()) return err;
      auto status = ReaderFor(id.group_kind).ReadStatus(ctx, **cluster_reader, id);
      if (!status.ok()) return status.error();
      auto it = previous.find(id);
      // An object read for the first time has no entry, so its status is sent whatever it is.
      if (it != previous.end() && event::ResourceStatusEqual(*it->second, **status)) continue;
      event::ResourceStatusPtr sent = std::move(*status);
      previous[id] = sent;
      Event e;
      e.type = event::Type::kResourceUpdate;
      e.resource = sent;
      if (!events.Send(ctx, std::move(e))) return ctx.Err() ? ctx.Err() : Error();
    }
    return Error();
  };

  // The interval must be positive, or the catch-up loop below would never move next_tick past now.
  const auto interval =
      options.poll_interval.count() > 0 ? options.poll_interval : platform::core::Duration(1000000);
  auto next_tick = std::chrono::steady_clock::now() + interval;
  while (true) {
    if (Error err = cycle()) {
      if (!IsContextError(err)) send_error(err);
      return;
    }
    // With a 2 s interval and a first cycle that ends at 5 s, the tick due at 2 s is taken at once
    // and next_tick moves through 4 to 6. If the second cycle ends at 5.5 s, the poll waits until
    // 6 s and next_tick becomes 8.
    auto now = std::chrono::steady_clock::now();
    if (now < next_tick) {
      if (ctx.WaitFor(next_tick - now)) return;
      next_tick += interval;
    } else {
      // A tick fell due during the cycle: take it now, drop the rest.
      while (next_tick <= now) next_tick += interval;
    }
    // The overdue branch does not wait, so cancellation is checked here for it.
    if (ctx.Done()) return;
  }
}

}  // namespace pkg::kstatus::polling::engine
