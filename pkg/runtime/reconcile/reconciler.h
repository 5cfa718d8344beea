// A reconciler of one kind and the pass the kit runs around it: the object
// is read from the cache as its type, handed to Reconcile, and what the pass
// changed on it is written once afterwards; the pass's duration is recorded
// for the object as it was left.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/runtime/metrics/metrics.h"
#include "pkg/runtime/reconcile/deferred_patch.h"
#include "pkg/runtime/reconcile/unstructured.h"
#include "platform/kube/client.h"
#include "platform/kube/types/scheme.h"

namespace pkg::runtime::reconcile {

using platform::kube::controller::ReconcileFunc;
using platform::kube::controller::Request;
using platform::kube::types::Scheme;

template <typename T>
class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // One level-triggered pass over the object as read from the cache. Edits
  // to `obj` (conditions, status, finalizers) are written after the pass,
  // whichever way it ends.
  virtual Result<ReconcileResult> Reconcile(const Context& ctx, T& obj) = 0;
};

// The object named (ns, name) of kind `gvk` as T, read with `reader` (the
// cache in a controller) and decoded through the scheme; an Unstructured
// object is taken as it is.
template <typename T>
Result<T> Get(const Context& ctx, platform::kube::Reader& reader, const Scheme& scheme,
              const GroupVersionKind& gvk, const std::string& ns, const std::string& name) {
  auto json = reader.Get(ctx, gvk, ns, name);
  if (!json.ok()) return json.error();
  if constexpr (std::is_same_v<T, Unstructured>) {
    return Unstructured::From(*json);
  } else {
    auto decoded = scheme.Decode(*json);
    if (!decoded.ok()) return Error::Wrapf(decoded.error(), "failed to decode {}", gvk.kind);
    T* typed = dynamic_cast<T*>(decoded->get());
    if (typed == nullptr) {
      return Error::Format("failed to decode {}: the scheme maps it to another type", gvk.String());
    }
    return std::move(*typed);
  }
}

// The same for a typed kind, which names its own kind.
template <typename T>
Result<T> Get(const Context& ctx, platform::kube::Reader& reader, const Scheme& scheme,
              const std::string& ns, const std::string& name) {
  return Get<T>(ctx, reader, scheme, T().GetGroupVersionKind(), ns, name);
}

struct PassOptions {
  // Options of the status write (owned conditions, field owner, ...).
  std::vector<patch::Option> patch_options;
  // Records each pass's duration; none when null.
  const metrics::Metrics* metrics = nullptr;
};

// The controller's reconcile function for `reconciler`: objects of `gvk` are
// read with `reader`, and their changes written through `writer`. An object
// no longer there ends the pass with success. The reader, scheme, writer and
// reconciler must outlive the controller.
template <typename T>
ReconcileFunc Pass(GroupVersionKind gvk, platform::kube::Reader& reader, const Scheme& scheme,
                   patch::Client& writer, Reconciler<T>& reconciler, PassOptions options = {}) {
  return
      [gvk = std::move(gvk), &reader, &scheme, &writer, &reconciler, options = std::move(options)](
          const Context& ctx, const Request& req) -> Result<ReconcileResult> {
        auto obj = Get<T>(ctx, reader, scheme, gvk, req.namespace_, req.name);
        if (!obj.ok()) {
          if (obj.error().Is(platform::core::ErrorKind::kNotFound)) return ReconcileResult{};
          return obj.error();
        }
        const auto start = std::chrono::steady_clock::now();
        // Declared first so it runs last: the duration covers the write.
        struct RecordDuration {
          const metrics::Metrics* metrics;
          const T& obj;
          std::chrono::steady_clock::time_point start;
          ~RecordDuration() {
            if (metrics != nullptr) metrics->RecordDuration(obj, start);
          }
        } record{options.metrics, *obj, start};
        DeferredPatch write(ctx, *obj, writer, options.patch_options);
        return write.Finish(reconciler.Reconcile(ctx, *obj));
      };
}

}  // namespace pkg::runtime::reconcile
