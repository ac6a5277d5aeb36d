// The Python face of the JSON-RPC client: the conversion of `params`, and
// the operations of RpcApiClient whose results need shaping for Python.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/rpc/call.hpp"
#include "core/rpc/client.hpp"
#include "python/pycore.hpp"

namespace velmora::py {

// `params`: omitted or None is absent; anything else goes through the
// general Python-to-JSON conversion (ValueError when it has no JSON form).
bool rpc_params_from_py(PyObject* o, std::optional<json::Value>& out);

// call_with_receipt's outcome; in Python the dictionary
// {"payment_receipt": None or {...}, "result": ...}.
struct ResultWithReceipt {
  rpc::RpcResultWithReceipt value;
};
PyObject* to_py(ResultWithReceipt&& r);

rt::Task<Result<ResultWithReceipt>> rpc_call_with_receipt(rpc::RpcApiClient client, std::string method,
                                                    std::optional<json::Value> params,
                                                    std::optional<std::string> network,
                                                    std::optional<std::string> endpoint_url);

Result<void> rpc_set_networks(const rpc::RpcApiClient& client, std::map<std::string, std::string> networks);
Result<void> rpc_clear_cached_token(const rpc::RpcApiClient& client);
Result<std::optional<CachedToken>> rpc_current_token(const rpc::RpcApiClient& client);

}  // namespace velmora::py
