/*
 * Builds the JSON-RPC client and runs the synchronous operations on its shared state: the token
 * cache, the network map and the clock test that decides whether a cached token is still fresh.
 * Each accessor takes the blocking mutex of one Locked value only long enough to copy, replace or
 * swap it. Where a value is replaced or cleared, the old one is moved out so its destructor runs
 * after the lock is released. cached_if_fresh reads the clock first, then applies token_is_fresh
 * under the cache lock.
 */
#include "core/rpc/client.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "core/rpc/payment/config.hpp"

namespace velmora::rpc {

std::int64_t wall_clock_unix() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Example: with now 1000 and margin 60, an expiry of 1061 is fresh (1060 < 1061) and one of 1060
// is not. With a positive margin an overflowing sum is never fresh; with a negative margin an
// underflowing one always is.
bool token_is_fresh(std::int64_t now, std::int64_t margin, std::int64_t exp_unix) {
  // now + margin < exp_unix, exactly: a sum beyond the i64 range is larger
  // than any expiry, one below it smaller.
  std::int64_t sum = 0;
  if (__builtin_add_overflow(now, margin, &sum)) return margin < 0;
  return sum < exp_unix;
}

RpcApiClient RpcApiClient::create(SdkConfig config, const RpcConfig* rpc) {
  RpcApiClient c;
  // admin is copied before config is moved from, so both hold the same handle.
  c.admin = config;
  c.config = std::move(config);
  c.token_cache = std::make_shared<Locked<std::optional<CachedToken>>>();
  c.refresh_lock = std::make_shared<rt::AsyncMutex>();
  c.networks = std::make_shared<Locked<std::optional<NetworkMap>>>();
  if (rpc != nullptr) {
    // A negative margin is ignored and the default of 60 seconds stays, which keeps
    // refresh_margin_secs non-negative.
    if (rpc->refresh_margin_secs && *rpc->refresh_margin_secs >= 0) {
      c.refresh_margin_secs = *rpc->refresh_margin_secs;
    }
    c.endpoint_url = rpc->endpoint_url;
    c.token_cache->value = rpc->seed;
    c.networks->value = rpc->networks;
    if (rpc->payment) {
      c.payment = std::make_shared<const PaymentConfig>(*rpc->payment);
      c.payment_key = std::make_shared<const ::velmora::payment::SignerKey>(c.payment->key);
    }
  }
  return c;
}

void RpcApiClient::set_networks(NetworkMap map) const {
  std::optional<NetworkMap> old;
  {
    std::lock_guard lock(networks->mu);
    old = std::exchange(networks->value, std::move(map));
  }
  // The old map is freed outside the lock.
}

void RpcApiClient::clear_cached_token() const {
  // old is declared before the lock guard, so it is destroyed after the guard releases the mutex;
  // the token is freed outside the lock.
  std::optional<CachedToken> old;
  std::lock_guard lock(token_cache->mu);
  old.swap(token_cache->value);
}

std::optional<CachedToken> RpcApiClient::current_token() const {
  std::lock_guard lock(token_cache->mu);
  return token_cache->value;
}

std::optional<CachedToken> RpcApiClient::cached_if_fresh() const {
  // The clock is read before the lock is taken.
  return cached_if_fresh_at(wall_clock_unix());
}

std::optional<CachedToken> RpcApiClient::cached_if_fresh_at(std::int64_t now) const {
  std::lock_guard lock(token_cache->mu);
  const auto& t = token_cache->value;
  if (!t || !token_is_fresh(now, refresh_margin_secs, t->exp_unix)) return std::nullopt;
  return t;
}

void RpcApiClient::store_token(const CachedToken& token) const {
  // The copy is made before locking, so its allocation does not happen under the mutex.
  CachedToken copy = token;
  std::lock_guard lock(token_cache->mu);
  token_cache->value = std::move(copy);
}

Result<std::string> RpcApiClient::resolve_url(std::string_view token_endpoint,
                                              const std::optional<std::string>& network) const {
  if (!network) return std::string(token_endpoint);
  bool have_map = false;
  std::string keys;
  {
    std::lock_guard lock(networks->mu);
    if (const auto& map = networks->value) {
      have_map = true;
      // A hit returns a copy of the URL while the lock is still held. A miss goes on to list the
      // known keys, e.g. a map with keys a and b gives "a, b".
      if (auto it = map->find(*network); it != map->end()) return it->second;
      // std::map iterates in ascending byte order.
      for (const auto& entry : *map) {
        if (!keys.empty()) keys += ", ";
        keys += entry.first;
      }
    }
  }
  // An absent map and a present but empty one give different errors; the empty one ends with an
  // empty Available list.
  if (!have_map) {
    return SdkError::config("network '" + *network +
                            "' requested but no network map is available; seed it via "
                            "RpcConfig.networks or set_networks()");
  }
  return SdkError::config("unknown network '" + *network + "'. Available: " + keys);
}

std::optional<std::string> RpcApiClient::tooling_svm_url(std::string_view pay_network) const {
  const char* key =
      payment::solana_pay_network_is_devnet(pay_network) ? "solana-devnet" : "solana-mainnet";
  std::lock_guard lock(networks->mu);
  const auto& map = networks->value;
  if (!map) return std::nullopt;
  auto it = map->find(key);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora::rpc
