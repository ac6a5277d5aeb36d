/*
 * Implements the Python-facing payment calls on RpcApiClient for the gateway drawdown lane and the
 * channel (mpp) lane. Each method body first converts its Python arguments: text, channel or
 * session dictionaries through the JSON reader, amount text through parse_base_units, and optional
 * params. It returns std::nullopt with a Python exception set as soon as one conversion fails, so
 * no awaitable is created. On success it returns the core task, wrapped by as_json when the core
 * result must reach Python as a dictionary shaped by the matching *_json function.
 */
#include "python/rpc_payment.hpp"

#include <string>
#include <utility>

#include "python/rpc.hpp"

namespace velmora::py {

namespace {

namespace ps = rpc::payment::session;
namespace dd = rpc::payment::drawdown;
using crypto::u128;

// The result of a core operation as the dictionary Python receives.
template <class T>
rt::Task<Result<json::Value>> as_json(rt::Task<Result<T>> op, json::Value (*shape)(const T&)) {
  // The shaping function runs only after the core task completes successfully; an error is
  // returned as is and the function is never called.
  Result<T> r = co_await std::move(op);
  if (!r.ok()) co_return std::move(r).error();
  Result<json::Value> shaped(shape(r.value()));
  co_return shaped;
}

bool text_arg(PyObject* o, std::string& out, const char* name) { return from_py_named(o, out, name); }

// The value of a core result into `out`; its error is raised.
template <class T>
bool take_or_raise(Result<T> r, T& out) {
  // On error the core error is raised into Python and `out` keeps its prior value; callers then
  // return std::nullopt.
  if (!r.ok()) {
    raise_sdk_err(r.error());
    return false;
  }
  out = std::move(r).value();
  return true;
}

bool amount_arg(const std::string& text, const char* name, u128& out) {
  // Any failure from parse_base_units is raised to Python through take_or_raise, and the argument
  // name is handed to the parser along with the text.
  return take_or_raise(ps::parse_base_units(text, name), out);
}

}  // namespace

bool depythonize_channel(PyObject* o, ps::ChannelState& out) {
  json::Value value;
  // There are two stages: Python to JSON (from_py leaves its own exception pending), then JSON to
  // ChannelState. The && stops at the first failure, so at most one exception is set.
  return from_py(o, value) && take_or_raise(ps::read_channel(value), out);
}

bool depythonize_session(PyObject* o, dd::GatewaySession& out) {
  json::Value value;
  return from_py(o, value) && take_or_raise(dd::read_session(value), out);
}

rt::Task<Result<json::Value>> rpc_gateway_authenticate(rpc::RpcApiClient client) {
  return as_json<dd::GatewaySession>(rpc::gateway_authenticate(std::move(client)), &dd::gateway_session_json);
}

JsonTask rpc_gateway_credits(rpc::RpcApiClient client, Object session) {
  dd::GatewaySession s;
  if (!depythonize_session(session.get(), s)) return std::nullopt;
  return as_json<CreditsResponse>(rpc::gateway_credits(std::move(client), std::move(s)), &dd::credits_json);
}

JsonTask rpc_gateway_buy_credits(rpc::RpcApiClient client, Object session, Object network) {
  std::string net;
  dd::GatewaySession s;
  // The network text is checked before the session, so when both are invalid the exception Python
  // sees concerns `network`.
  if (!text_arg(network.get(), net, "network") || !depythonize_session(session.get(), s)) return std::nullopt;
  return as_json<CreditsResponse>(rpc::gateway_buy_credits(std::move(client), std::move(s), std::move(net)),
                                  &dd::credits_json);
}

JsonTask rpc_gateway_drip(rpc::RpcApiClient client, Object session) {
  dd::GatewaySession s;
  if (!depythonize_session(session.get(), s)) return std::nullopt;
  return as_json<dd::DripReceipt>(rpc::gateway_drip(std::move(client), std::move(s)), &dd::drip_receipt_json);
}

ResultTask rpc_gateway_drawdown_call(rpc::RpcApiClient client, Object method, Object session, Object network,
                                   Object params) {
  std::string m, net;
  dd::GatewaySession s;
  std::optional<json::Value> p;
  if (!text_arg(method.get(), m, "method") || !text_arg(network.get(), net, "network") ||
      !depythonize_session(session.get(), s) || !rpc_params_from_py(params.get(), p)) {
    return std::nullopt;
  }
  // The drawdown result is returned unshaped as a ResultTask document, unlike the credit and drip
  // calls.
  return rpc::gateway_drawdown_call(std::move(client), std::move(m), std::move(s), std::move(net), std::move(p));
}

JsonTask rpc_mpp_open(rpc::RpcApiClient client, Object deposit) {
  std::string text;
  u128 amount = 0;
  // Text extraction and amount parsing are separate steps. A non-text deposit fails in text_arg,
  // and text that cannot be parsed fails in amount_arg.
  if (!text_arg(deposit.get(), text, "deposit") || !amount_arg(text, "deposit", amount)) return std::nullopt;
  return as_json<ps::ChannelState>(rpc::mpp_open(std::move(client), amount), &ps::channel_state_json);
}

JsonTask rpc_mpp_top_up(rpc::RpcApiClient client, Object channel, Object additional_deposit) {
  std::string text;
  ps::ChannelState c;
  u128 amount = 0;
  // The order is text, then channel, then amount parsing. A non-text amount is reported first, but
  // a malformed channel is reported before an unparseable amount string.
  if (!text_arg(additional_deposit.get(), text, "additional_deposit") || !depythonize_channel(channel.get(), c) ||
      !amount_arg(text, "additional_deposit", amount)) {
    return std::nullopt;
  }
  return as_json<ps::ChannelState>(rpc::mpp_top_up(std::move(client), std::move(c), amount),
                                   &ps::channel_state_json);
}

std::optional<rt::Task<Result<void>>> rpc_mpp_close(rpc::RpcApiClient client, Object channel) {
  ps::ChannelState c;
  if (!depythonize_channel(channel.get(), c)) return std::nullopt;
  // Closing yields no value, so the core task is returned without as_json shaping.
  return rpc::mpp_close(std::move(client), std::move(c));
}

JsonTask rpc_mpp_status(rpc::RpcApiClient client, Object channel) {
  ps::ChannelState c;
  if (!depythonize_channel(channel.get(), c)) return std::nullopt;
  return as_json<ps::ChannelStatus>(rpc::mpp_status(std::move(client), std::move(c)), &ps::channel_status_json);
}

ResultTask rpc_mpp_session_call(rpc::RpcApiClient client, Object method, Object network, Object channel,
                              Object new_cumulative, Object params) {
  std::string m, net, text;
  ps::ChannelState c;
  u128 amount = 0;
  std::optional<json::Value> p;
  // Conversions run left to right and stop at the first failure. The earliest bad argument in this
  // order decides the exception: method, network, new_cumulative text, channel, amount value, then
  // params.
  if (!text_arg(method.get(), m, "method") || !text_arg(network.get(), net, "network") ||
      !text_arg(new_cumulative.get(), text, "new_cumulative") || !depythonize_channel(channel.get(), c) ||
      !amount_arg(text, "new_cumulative", amount) || !rpc_params_from_py(params.get(), p)) {
    return std::nullopt;
  }
  return rpc::mpp_session_call(std::move(client), std::move(m), std::move(net), std::move(c), amount,
                               std::move(p));
}

}  // namespace velmora::py
