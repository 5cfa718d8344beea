/*
 * Turns settings into closures that own their argument and copy it into a StoreOptions when run.
 * Because they copy and do not move, the same option list can be applied more than once.
 */
#include "pkg/cache/options.h"

namespace pkg::cache {

Option WithMaxDuration(Duration d) {
  return [d](StoreOptions& o) {
    o.max_duration = d;
    return Error();
  };
}

Option WithMetricsRegisterer(std::shared_ptr<prometheus::Registry> registry) {
  return [registry = std::move(registry)](StoreOptions& o) {
    o.registerer = registry;
    return Error();
  };
}

Option WithMetricsPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](StoreOptions& o) {
    o.metrics_prefix = prefix;
    return Error();
  };
}

Option WithInvolvedObject(std::string kind, std::string name, std::string namespace_,
                          std::string operation) {
  InvolvedObject obj{std::move(kind), std::move(name), std::move(namespace_), std::move(operation)};
  return [obj = std::move(obj)](StoreOptions& o) {
    o.involved_object = obj;
    return Error();
  };
}

Option WithClock(Clock clock) {
  return [clock = std::move(clock)](StoreOptions& o) {
    o.clock = clock;
    return Error();
  };
}

Error ApplyOptions(StoreOptions& o, const Options& opts) {
  for (const Option& opt : opts) {
    // An Error that tests true is a failure. Options before it stay applied to o, and when two
    // options set the same field the later one wins.
    if (Error err = opt(o)) return err;
  }
  return Error();
}

}  // namespace pkg::cache
