#include "core/rpc/call.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "core/admin/tooling_access.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/rpc/payment/lane.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"

namespace velmora::rpc {

std::string request_body(std::string_view method, const std::optional<json::Value>& params) {
  json::Writer w;
  w.begin_object();
  w.key("id");
  w.u64(1);
  w.key("jsonrpc");
  w.string("2.0");
  w.key("method");
  w.string(method);
  w.key("params");
  if (params) {
    json::write(w, *params);
  } else {
    w.begin_array();
    w.end_array();
  }
  w.end_object();
  return w.take();
}

namespace {

// The error object: "code" and "message" required, "data" kept when given.
// Its array form holds code and message only.
//
// "data" never costs the caller the code and message: here only its text is
// taken (the JSON grammar and the nesting limit hold as for any skipped
// value; a repeated "data" replaces the earlier one), and its value is read
// on its own afterwards (error_data).
struct ErrorObject {
  std::int64_t code = 0;
  std::string message;
  std::optional<std::string_view> data;  // a view into the body
};

struct Envelope {
  std::optional<json::Document> result;  // absent when missing or null
  std::optional<ErrorObject> error;      // absent when missing or null
};

bool read_error_field(void* ctx, json::Reader& r, std::size_t i) {
  auto& e = *static_cast<ErrorObject*>(ctx);
  switch (i) {
    case 0: return r.read_i64(e.code);
    case 1: return r.read_string(e.message);
    case 2: {
      r.peek();
      const std::size_t start = r.offset();
      if (!r.skip_value()) return false;
      e.data = r.source().substr(start, r.offset() - start);
      return true;
    }
  }
  return false;
}

bool read(json::Reader& r, ErrorObject& out) {
  static const json::FieldSpec fields[] = {{"code", json::Presence::Required},
                                           {"message", json::Presence::Required},
                                           {"data", json::Presence::Default, true}};
  std::size_t count = r.peek() == json::Peek::Array ? 2 : 3;
  return r.read_record("struct JsonRpcError", fields, count, &read_error_field, nullptr, &out);
}

// The value of an error's "data" as a result is read (a repeated key inside
// it keeps its last value). A value the reader refuses, such as a number
// beyond the float range, gives no data, as does null.
std::shared_ptr<const json::Document> error_data(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  auto data = std::make_shared<json::Document>();
  if (json::from_text(*text, *data) || data->is_null()) return nullptr;
  return data;
}

bool read_envelope_field(void* ctx, json::Reader& r, std::size_t i) {
  auto& v = *static_cast<Envelope*>(ctx);
  switch (i) {
    case 0: return json::read(r, v.result);
    case 1: return json::read(r, v.error);
  }
  return false;
}

bool read(json::Reader& r, Envelope& out) {
  static const json::FieldSpec fields[] = {{"result", json::Presence::Optional},
                                           {"error", json::Presence::Optional}};
  return r.read_record("struct JsonRpcEnvelope", fields, 2, &read_envelope_field, nullptr, &out);
}

}  // namespace

Result<json::Document> parse_rpc(std::string_view body, std::uint16_t status) {
  const bool success = status >= 200 && status <= 299;
  const std::uint16_t reported = (status >= 100 && status <= 999) ? status : 502;
  Envelope env;
  if (auto err = json::from_text(body, env)) {
    if (success) return SdkError::decode(err->display(), std::string(body));
    return SdkError::api(reported, std::string(body));
  }
  if (env.error) {
    return SdkError::rpc(env.error->code, std::move(env.error->message), error_data(env.error->data));
  }
  if (!env.result && !success) return SdkError::api(reported, std::string(body));
  // A missing or null result of a 2xx response is null.
  Result<json::Document> out{json::Document()};
  if (env.result) out.value() = std::move(*env.result);
  return out;
}

bool bearer_allowed(std::string_view token_endpoint, std::string_view target) {
  auto a = url::Url::parse(token_endpoint);
  auto b = url::Url::parse(target);
  return a.ok() && b.ok() && url::same_origin(a->origin(), b->origin());
}

rt::Task<Result<RpcResponse>> send(RpcApiClient client, std::string target, std::string method,
                                   std::optional<json::Value> params,
                                   std::optional<CachedToken> token) {
  auto parsed = url::Url::parse(target);
  if (!parsed.ok()) {
    const SdkError& e = parsed.error();
    if (e.which() == SdkError::Case::InvalidUrl) co_return SdkError::config(url_error_text(e.url_kind()));
    co_return SdkError::config(e.message());
  }
  http::HttpRequest request;
  request.method = "POST";
  request.url = parsed->href();
  request.body = request_body(method, params);
  // Endpoint URLs often hold their access token in the path.
  request.secret_url = true;
  if (token) request.headers.emplace_back("authorization", "Bearer " + token->token);
  // The request (and with it the token) is moved into the transfer.
  auto http_client = client.config->keyless_client;
  auto response = co_await http_client->send(std::move(request));
  if (!response.ok()) co_return std::move(response).error();
  if (response->body_error) co_return SdkError::http(std::move(*response->body_error));
  // The body becomes text in place (no copy unless it holds invalid UTF-8).
  co_return RpcResponse{utf8_lossy(std::move(response->body)), response->status};
}

rt::Task<Result<CachedToken>> refresh(RpcApiClient client) {
  // Held across the mint only; released on every path, cancellation included.
  rt::AsyncLockGuard guard = co_await client.refresh_lock->lock();
  if (auto fresh = client.cached_if_fresh()) co_return std::move(*fresh);
  auto minted = co_await admin::mint_tooling_token(client.admin);
  if (!minted.ok()) co_return std::move(minted).error();
  client.store_token(minted.value());
  co_return std::move(minted).value();
}

namespace {

// The token lane's request: the bearer goes only to the token's own origin.
rt::Task<Result<RpcResponse>> send_with_token(const RpcApiClient& client, std::string target,
                                              const std::string& method,
                                              const std::optional<json::Value>& params,
                                              const CachedToken& token) {
  std::optional<CachedToken> bearer;
  if (bearer_allowed(token.endpoint_url, target)) bearer = token;
  return send(client, std::move(target), method, params, std::move(bearer));
}

rt::Task<Result<json::Document>> call_unpaid(RpcApiClient client, std::string method,
                                          std::optional<json::Value> params,
                                          std::optional<std::string> network,
                                          std::optional<std::string> endpoint_url) {
  if (endpoint_url && network) {
    co_return SdkError::config(
        "`endpoint_url` and `network` are mutually exclusive: a custom URL is not "
        "multichain-routed");
  }
  // Direct lane: no token, no retry.
  std::optional<std::string> direct = endpoint_url ? std::move(endpoint_url) : client.endpoint_url;
  if (direct) {
    auto r = co_await send(client, std::move(*direct), method, std::move(params), std::nullopt);
    if (!r.ok()) co_return std::move(r).error();
    co_return parse_rpc(r->body, r->status);
  }

  // Token lane.
  std::optional<CachedToken> token = client.cached_if_fresh();
  if (!token) {
    auto t = co_await refresh(client);
    if (!t.ok()) co_return std::move(t).error();
    token = std::move(t).value();
  }
  auto target = client.resolve_url(token->endpoint_url, network);
  if (!target.ok()) co_return std::move(target).error();
  auto first = co_await send_with_token(client, std::move(target).value(), method, params, *token);
  if (!first.ok()) co_return std::move(first).error();
  if (first->status != 401) co_return parse_rpc(first->body, first->status);

  // 401: drop the token, get another (minted unless a concurrent call just
  // stored a fresh one) and try exactly once more.
  client.clear_cached_token();
  auto again = co_await refresh(client);
  if (!again.ok()) co_return std::move(again).error();
  auto retarget = client.resolve_url(again->endpoint_url, network);
  if (!retarget.ok()) co_return std::move(retarget).error();
  auto second =
      co_await send_with_token(client, std::move(retarget).value(), method, params, again.value());
  if (!second.ok()) co_return std::move(second).error();
  co_return parse_rpc(second->body, second->status);
}

}  // namespace

rt::Task<Result<RpcResultWithReceipt>> call_with_receipt(RpcApiClient client, std::string method,
                                                         std::optional<json::Value> params,
                                                         std::optional<std::string> network,
                                                         std::optional<std::string> endpoint_url) {
  if (client.payment) {
    co_return co_await run_payment_lane(std::move(client), std::move(method), std::move(params),
                                        std::move(network), std::move(endpoint_url));
  }
  auto r = co_await call_unpaid(std::move(client), std::move(method), std::move(params),
                                std::move(network), std::move(endpoint_url));
  if (!r.ok()) co_return std::move(r).error();
  co_return RpcResultWithReceipt{std::move(r).value(), std::nullopt};
}

rt::Task<Result<json::Document>> call(RpcApiClient client, std::string method,
                                   std::optional<json::Value> params,
                                   std::optional<std::string> network,
                                   std::optional<std::string> endpoint_url) {
  if (client.payment) {
    auto paid = co_await run_payment_lane(std::move(client), std::move(method), std::move(params),
                                          std::move(network), std::move(endpoint_url));
    if (!paid.ok()) co_return std::move(paid).error();
    co_return std::move(paid->result);  // the receipt is dropped
  }
  co_return co_await call_unpaid(std::move(client), std::move(method), std::move(params),
                                 std::move(network), std::move(endpoint_url));
}

}  // namespace velmora::rpc
