// The Python face of the payment lanes of RpcApiClient: the readers of the
// channel and session dictionaries and of the amount arguments, and the
// method bodies that convert their arguments in the documented order before
// the awaitable exists. Results cross as plain dictionaries.
#pragma once

#include <optional>

#include "core/rpc/client.hpp"
#include "core/rpc/payment/channel.hpp"
#include "core/rpc/payment/drawdown.hpp"
#include "core/rpc/payment/gateway.hpp"
#include "python/pycore.hpp"

namespace velmora::py {

// Each returns false with a Python exception set (ValueError for an object
// without a JSON form, ConfigError for a dictionary that cannot be read).
bool depythonize_channel(PyObject* o, rpc::payment::session::ChannelState& out);
bool depythonize_session(PyObject* o, rpc::payment::drawdown::GatewaySession& out);

using JsonTask = std::optional<rt::Task<Result<json::Value>>>;
// A JSON-RPC result, read whole.
using ResultTask = std::optional<rt::Task<Result<json::Document>>>;

rt::Task<Result<json::Value>> rpc_gateway_authenticate(rpc::RpcApiClient client);
JsonTask rpc_gateway_credits(rpc::RpcApiClient client, Object session);
JsonTask rpc_gateway_buy_credits(rpc::RpcApiClient client, Object session, Object network);
JsonTask rpc_gateway_drip(rpc::RpcApiClient client, Object session);
ResultTask rpc_gateway_drawdown_call(rpc::RpcApiClient client, Object method, Object session, Object network,
                                   Object params);
JsonTask rpc_mpp_open(rpc::RpcApiClient client, Object deposit);
JsonTask rpc_mpp_top_up(rpc::RpcApiClient client, Object channel, Object additional_deposit);
std::optional<rt::Task<Result<void>>> rpc_mpp_close(rpc::RpcApiClient client, Object channel);
JsonTask rpc_mpp_status(rpc::RpcApiClient client, Object channel);
ResultTask rpc_mpp_session_call(rpc::RpcApiClient client, Object method, Object network, Object channel,
                              Object new_cumulative, Object params);

}  // namespace velmora::py
