// The JSON-RPC call road: the direct lane (a self-authenticating URL), the
// session-token lane (cached or minted token, single-flight refresh, one
// retry after a 401) and, for a client with payment settings, the paid lane
// (core/rpc/payment/lane.hpp). Every request goes through keyless_client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/document.hpp"
#include "core/json/value.hpp"
#include "core/rpc/client.hpp"
#include "core/rpc/payment/challenge.hpp"
#include "core/runtime/task.hpp"

namespace velmora::rpc {

// A response as send() returns it: the whole body as text and the status.
struct RpcResponse {
  std::string body;
  std::uint16_t status = 0;
};

// The result of a call and, on the paid lane, the settlement receipt.
struct RpcResultWithReceipt {
  json::Document result;
  std::optional<payment::PaymentReceipt> receipt;
};

// {"id":1,"jsonrpc":"2.0","method":...,"params":...}, compact, keys sorted at
// every level; absent params are sent as [].
std::string request_body(std::string_view method, const std::optional<json::Value>& params);

// One JSON-RPC call; its `result` (null when absent).
rt::Task<Result<json::Document>> call(RpcApiClient client, std::string method,
                                   std::optional<json::Value> params,
                                   std::optional<std::string> network,
                                   std::optional<std::string> endpoint_url);

// As call, with the paid lane's receipt (never one outside it).
rt::Task<Result<RpcResultWithReceipt>> call_with_receipt(RpcApiClient client, std::string method,
                                                         std::optional<json::Value> params,
                                                         std::optional<std::string> network,
                                                         std::optional<std::string> endpoint_url);

// A fresh cached token, or one minted under the refresh lock (the cache is
// checked again once the lock is held, so concurrent refreshes mint once).
rt::Task<Result<CachedToken>> refresh(RpcApiClient client);

// POSTs the request object to `target` (Config with the URL parser's text
// when it is not an absolute URL), with a bearer token when one is given.
// Does not look at the status.
rt::Task<Result<RpcResponse>> send(RpcApiClient client, std::string target, std::string method,
                                   std::optional<json::Value> params,
                                   std::optional<CachedToken> token);

// Decodes a response into its result or an error: Decode (2xx) or Api
// (other statuses) for a body that is not a JSON-RPC response, Rpc for an
// error object whatever the status (with its "data" member when there is
// one and its value reads; code and message either way), Api for neither
// result nor error outside 2xx.
Result<json::Document> parse_rpc(std::string_view body, std::uint16_t status);

// Whether a bearer token minted for `token_endpoint` may go to `target`:
// only when both parse and share one origin.
bool bearer_allowed(std::string_view token_endpoint, std::string_view target);

}  // namespace velmora::rpc
