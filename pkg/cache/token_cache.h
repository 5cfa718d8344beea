// The process-wide credential cache: an LRU of tokens that hands a token out
// until 80 % of its remaining lifetime (capped by a maximum of at most one
// hour) has passed. Copies of a TokenCache share one store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/cache/lru.h"
#include "pkg/cache/options.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"

namespace platform::flags {
class FlagSet;
}

namespace pkg::cache {

// Any cacheable credential.
class Token {
 public:
  virtual ~Token() = default;
  // The remaining lifetime; zero or negative once expired.
  virtual Duration GetDuration() const = 0;
};
using TokenPtr = std::shared_ptr<const Token>;

// Default and ceiling of the time an entry is handed out.
inline constexpr Duration kTokenMaxDuration = std::chrono::hours(1);

struct TokenItem {
  TokenPtr token;
  std::chrono::steady_clock::time_point mono;  // expiry by the monotonic clock
  std::chrono::system_clock::time_point unix;  // the same, whole seconds, wall clock
};

struct CachedToken {
  TokenPtr token;
  bool hit = false;
};

class TokenCache {
 public:
  static Result<TokenCache> New(int capacity, const Options& opts = {});

  // The unexpired entry of `key`, or a new token from `fetch`, stored.
  Result<CachedToken> GetOrSet(const Context& ctx, const std::string& key,
                               const std::function<Result<TokenPtr>(const Context&)>& fetch,
                               const Options& opts = {});

  // Drops the "cache_hit" and "cache_miss" series of the object and operation.
  void DeleteEventsForObject(const std::string& kind, const std::string& name,
                             const std::string& namespace_, const std::string& operation);

  LRU<TokenItem>& store() { return *lru_; }
  Duration max_duration() const { return max_duration_; }

 private:
  TokenItem NewItem(TokenPtr token) const;
  bool Valid(const TokenItem& item) const;

  std::shared_ptr<LRU<TokenItem>> lru_;
  Duration max_duration_ = kTokenMaxDuration;
  Clock clock_;
};

// DeleteEventsForObject on a cache that may be absent.
void DeleteEventsForObject(TokenCache* cache, const std::string& kind, const std::string& name,
                           const std::string& namespace_, const std::string& operation);

// The two command-line flags of the cache.
struct TokenFlags {
  int max_size = 0;
  Duration max_duration{};
  void BindFlags(platform::flags::FlagSet& fs, int default_max_size);
  // The programs' cache as the flags ask for it, its metrics named
  // "mirex_token_*" in `registry`; none when the size is below one.
  Result<std::optional<TokenCache>> NewCache(std::shared_ptr<prometheus::Registry> registry) const;
};

}  // namespace pkg::cache
