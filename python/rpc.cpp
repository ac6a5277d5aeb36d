#include "python/rpc.hpp"

#include <utility>

namespace velmora::py {

bool rpc_params_from_py(PyObject* o, std::optional<json::Value>& out) {
  if (o == nullptr || o == Py_None) {
    out.reset();
    return true;
  }
  json::Value v;
  if (!from_py(o, v)) return false;
  out = std::move(v);
  return true;
}

rt::Task<Result<json::Value>> rpc_call_with_receipt(rpc::RpcApiClient client, std::string method,
                                                    std::optional<json::Value> params,
                                                    std::optional<std::string> network,
                                                    std::optional<std::string> endpoint_url) {
  auto r = co_await rpc::call_with_receipt(std::move(client), std::move(method), std::move(params),
                                           std::move(network), std::move(endpoint_url));
  if (!r.ok()) co_return std::move(r).error();
  json::Value::Object out;
  if (auto& receipt = r->receipt) {
    json::Value::Object rec;
    rec.emplace("method", std::move(receipt->method));
    rec.emplace("reference", std::move(receipt->reference));
    rec.emplace("status", std::move(receipt->status));
    rec.emplace("timestamp", std::move(receipt->timestamp));
    out.emplace("payment_receipt", std::move(rec));
  } else {
    out.emplace("payment_receipt", json::Value());
  }
  out.emplace("result", std::move(r->result));
  Result<json::Value> done{json::Value()};
  done.value() = std::move(out);
  co_return std::move(done);
}

Result<void> rpc_set_networks(const rpc::RpcApiClient& client, std::map<std::string, std::string> networks) {
  client.set_networks(std::move(networks));
  return {};
}

Result<void> rpc_clear_cached_token(const rpc::RpcApiClient& client) {
  client.clear_cached_token();
  return {};
}

Result<std::optional<CachedToken>> rpc_current_token(const rpc::RpcApiClient& client) {
  return client.current_token();
}

}  // namespace velmora::py
