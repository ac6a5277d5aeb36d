/*
 * Bridges Python callers to the JSON-RPC client. It turns an optional Python `params` object into
 * an optional JSON value, awaits call_with_receipt and wraps a success in ResultWithReceipt, which
 * the to_py overload here turns into a two-key dictionary. The remaining wrappers forward to the
 * client and report success as an empty Result.
 */
#include "python/rpc.hpp"

#include <utility>

namespace velmora::py {

// Returns false only when from_py fails, which leaves its exception pending and `out` untouched;
// null and None both give an empty optional.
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

rt::Task<Result<ResultWithReceipt>> rpc_call_with_receipt(rpc::RpcApiClient client, std::string method,
                                                         std::optional<json::Value> params,
                                                         std::optional<std::string> network,
                                                         std::optional<std::string> endpoint_url) {
  auto r = co_await rpc::call_with_receipt(std::move(client), std::move(method), std::move(params),
                                           std::move(network), std::move(endpoint_url));
  // An error passes through unchanged; only a success is wrapped, so the Python conversion always
  // receives a ResultWithReceipt.
  if (!r.ok()) co_return std::move(r).error();
  co_return ResultWithReceipt{std::move(r).value()};
}

PyObject* to_py(ResultWithReceipt&& r) {
  Object receipt;
  if (const auto& rec = r.value.receipt) {
    json::Value::Object fields;
    fields.emplace("method", rec->method);
    fields.emplace("reference", rec->reference);
    fields.emplace("status", rec->status);
    fields.emplace("timestamp", rec->timestamp);
    receipt = Object::steal(to_py(json::Value(std::move(fields))));
  } else {
    receipt = Object::borrow(Py_None);
  }
  Object result = Object::steal(to_py(r.value.result));
  // Either conversion may fail with an exception set. Checking after both lets the Object holders
  // release whichever one succeeded.
  if (!receipt || !result) return nullptr;
  // Keys in sorted order.
  PyObject* d = PyDict_New();
  if (!d || PyDict_SetItemString(d, "payment_receipt", receipt.get()) < 0 ||
      PyDict_SetItemString(d, "result", result.get()) < 0) {
    Py_XDECREF(d);
    return nullptr;
  }
  return d;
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
