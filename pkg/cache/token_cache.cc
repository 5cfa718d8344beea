/*
 * Caches tokens by wrapping each one with two expiry times and storing it in an LRU. A lookup
 * passes the LRU a validity check and a fetch wrapper, so an expired entry is replaced within the
 * same call. The per-thread list of active stores backs the detection of nested lookups.
 */
#include "pkg/cache/token_cache.h"

#include "platform/flags/flag_set.h"
#include "platform/json/json.h"

namespace pkg::cache {

namespace internal {
namespace {
// One list per thread, so a store entered on one thread does not block another thread, and
// different stores may be nested.
thread_local std::vector<const void*> active_stores;
}  // namespace

// False means the store is already active on this thread and the list is unchanged. The caller
// must not call Leave in that case, as that would remove the outer entry.
bool Enter(const void* store) {
  for (const void* s : active_stores) {
    if (s == store) return false;
  }
  active_stores.push_back(store);
  return true;
}

void Leave(const void* store) { std::erase(active_stores, store); }
}  // namespace internal

Result<TokenCache> TokenCache::New(int capacity, const Options& opts) {
  StoreOptions o;
  o.max_duration = kTokenMaxDuration;
  // Applied here only to read the duration limit and the clock. An error just ends the loop, since
  // LRU::New receives the same options and reports it.
  for (const Option& opt : opts) {
    if (opt(o)) break;
  }
  TokenCache cache;
  // A limit of three hours becomes one hour, while five minutes stays as it is.
  cache.max_duration_ = std::min(o.max_duration, kTokenMaxDuration);
  if (o.clock) cache.clock_ = *o.clock;
  auto lru = LRU<TokenItem>::New(capacity, opts);
  if (!lru.ok()) return lru.error();
  cache.lru_ = std::move(lru.value());
  return cache;
}

TokenItem TokenCache::NewItem(TokenPtr token) const {
  Duration d = token->GetDuration();
  // 80% of the lifetime, computed so that no lifetime overflows: the zero
  // expiry time (static keys) gives a lifetime of minus 56 years.
  Duration life = d - d / 5;
  // A 10 minute token gives 10 - 2 = 8 minutes; a 2 hour token gives 96 minutes and is cut to the
  // limit. A lifetime of -1 minute gives -48 seconds, so the entry is expired when stored.
  Duration ttl = max_duration_ < life ? max_duration_ : life;
  auto mono = clock_.mono() + ttl;
  auto wall = clock_.wall() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl);
  // Rounding down means the wall expiry can come up to a second before the monotonic one, but not
  // after it.
  auto unix = std::chrono::floor<std::chrono::seconds>(wall);
  return TokenItem{std::move(token), mono, unix};
}

bool TokenCache::Valid(const TokenItem& item) const {
  // Both clocks must agree, so a forward jump of the wall clock also ends the entry. The strict
  // comparison makes an entry with a zero ttl invalid at once.
  return item.mono > clock_.mono() && item.unix > clock_.wall();
}

Result<CachedToken> TokenCache::GetOrSet(
    const Context& ctx, const std::string& key,
    const std::function<Result<TokenPtr>(const Context&)>& fetch, const Options& opts) {
  Options all = opts;
  // Added last, so these debug settings replace any the caller passed.
  all.push_back([](StoreOptions& o) {
    o.debug_key = "token";
    o.debug_value_func = [](const void* value) -> platform::log::FieldValue {
      // The cast is valid because this store holds TokenItem values.
      const auto* item = static_cast<const TokenItem*>(value);
      return platform::json::Json{
          {"duration", platform::core::FormatDuration(item->token->GetDuration())}};
    };
    return Error();
  });
  auto result = lru_->GetIfOrSet(
      ctx, key, [this](const TokenItem& item) { return Valid(item); },
      [&](const Context& c) -> Result<TokenItem> {
        auto token = fetch(c);
        if (!token.ok()) return token.error();
        // The lifetime is read after the fetch returns, so time spent fetching does not count
        // against it. A successful fetch must return a non-null token, as NewItem dereferences it.
        return NewItem(std::move(token.value()));
      },
      all);
  if (!result.ok()) return result.error();
  return CachedToken{result->value.token, result->hit};
}

void TokenCache::DeleteEventsForObject(const std::string& kind, const std::string& name,
                                       const std::string& namespace_,
                                       const std::string& operation) {
  for (const char* event : {"cache_miss", "cache_hit"}) {
    lru_->DeleteCacheEvent(event, kind, name, namespace_, operation);
  }
}

void DeleteEventsForObject(TokenCache* cache, const std::string& kind, const std::string& name,
                           const std::string& namespace_, const std::string& operation) {
  if (cache != nullptr) cache->DeleteEventsForObject(kind, name, namespace_, operation);
}

void TokenFlags::BindFlags(platform::flags::FlagSet& fs, int default_max_size) {
  fs.Int("token-cache-max-size", &max_size, default_max_size,
         "The maximum size of the cache in number of tokens.");
  fs.Duration("token-cache-max-duration", &max_duration, kTokenMaxDuration,
              "The maximum duration a token is cached.");
}

Result<std::optional<TokenCache>> TokenFlags::NewCache(
    std::shared_ptr<prometheus::Registry> registry) const {
  // A size below one turns caching off: the result is a success holding no cache, so callers must
  // check the optional too.
  if (max_size < 1) return std::optional<TokenCache>();
  auto cache = TokenCache::New(
      max_size, {WithMaxDuration(max_duration), WithMetricsRegisterer(std::move(registry)),
                 WithMetricsPrefix("mirex_token_")});
  if (!cache.ok()) return cache.error();
  return std::optional<TokenCache>(std::move(*cache));
}

}  // namespace pkg::cache
