// The JSON-RPC client: its shared state (session-token cache, refresh lock,
// network map, payment settings) and the synchronous operations on it. The
// asynchronous call road is in core/rpc/call.hpp.
//
// Copies of a client share every piece of state behind std::shared_ptr; only
// endpoint_url and refresh_margin_secs are copied, and they never change.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/runtime/async_mutex.hpp"
#include "velmora/records/config.hpp"

namespace velmora::payment {
class SignerKey;
}

namespace velmora::rpc {

using NetworkMap = std::map<std::string, std::string>;

// A blocking mutex over one value; held only to copy, replace or clear it.
template <class T>
struct Locked {
  mutable std::mutex mu;
  T value;
};

// Seconds a cached token must still have before its expiry to count as fresh.
inline constexpr std::int64_t kDefaultRefreshMarginSecs = 60;

struct RpcApiClient {
  // Client-wide self-authenticating URL: calls without a per-call URL go
  // there with no session token.
  std::optional<std::string> endpoint_url;
  // The handle the session tokens are minted through (Admin API, keyed).
  SdkConfig admin;
  // The handle whose keyless client carries every JSON-RPC request.
  SdkConfig config;
  std::shared_ptr<Locked<std::optional<CachedToken>>> token_cache;
  // Serialises token refreshes (single flight); guards nothing else.
  std::shared_ptr<rt::AsyncMutex> refresh_lock;
  // Absent (no map at all) or present (possibly empty).
  std::shared_ptr<Locked<std::optional<NetworkMap>>> networks;
  std::int64_t refresh_margin_secs = kDefaultRefreshMarginSecs;  // never negative
  // Payment settings as configured; resolved anew by every paid operation.
  std::shared_ptr<const PaymentConfig> payment;
  // The configured key, parsed and derived once on first use (with payment).
  std::shared_ptr<const ::velmora::payment::SignerKey> payment_key;

  // Builds the client on `config` from the JSON-RPC settings (copied; the
  // record is not kept). Never fails.
  static RpcApiClient create(SdkConfig config, const RpcConfig* rpc);

  // Replaces the whole network map (an empty map is stored as present).
  void set_networks(NetworkMap networks) const;
  // Empties the token cache (also before the call road's 401 retry).
  void clear_cached_token() const;
  // A copy of the cached token, fresh or not.
  std::optional<CachedToken> current_token() const;
  // A copy of the cached token only while now + margin < exp_unix.
  std::optional<CachedToken> cached_if_fresh() const;
  // The same test against a given clock (whole Unix seconds).
  std::optional<CachedToken> cached_if_fresh_at(std::int64_t now) const;
  // Stores a freshly minted token.
  void store_token(const CachedToken& token) const;
  // The URL a token-lane request goes to: the token's own endpoint without
  // a network, else the network map's entry (Config errors otherwise).
  Result<std::string> resolve_url(std::string_view token_endpoint,
                                  const std::optional<std::string>& network) const;
  // The network map's URL for the Solana cluster of `pay_network`
  // ("solana-devnet" or "solana-mainnet"), if the map has one.
  std::optional<std::string> tooling_svm_url(std::string_view pay_network) const;
};

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t wall_clock_unix();

// Whether a token expiring at exp_unix is fresh at `now` with `margin`
// (exact integer comparison, no wrap-around).
bool token_is_fresh(std::int64_t now, std::int64_t margin, std::int64_t exp_unix);

}  // namespace velmora::rpc
