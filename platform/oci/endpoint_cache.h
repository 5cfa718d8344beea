// Which scheme a registry was found to speak, shared by every Client of the
// process: a controller builds a Client per reconcile, and the TLS probe of a
// local registry should not be paid on each of them.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace platform::oci {

class EndpointCache {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a probe's answer is trusted before the registry is probed again.
  static constexpr std::chrono::minutes kTTL{5};

  // The one cache of the process.
  static EndpointCache& Shared();

  // True when the registry speaks plain HTTP, false when TLS; nothing when
  // unknown or the answer is older than kTTL.
  std::optional<bool> Plain(const std::string& registry, Clock::time_point now = Clock::now());
  void Remember(const std::string& registry, bool plain, Clock::time_point now = Clock::now());
  // Called when a call failed the way it does on the wrong scheme: the
  // registry changed, so it is probed again.
  void Forget(const std::string& registry);

 private:
  struct Entry {
    bool plain = false;
    Clock::time_point learned;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace platform::oci
