// The five operations of an MPP payment channel: open, top up, close, the
// paid status probe and a JSON-RPC call paid with a cumulative voucher. Each
// probes one fresh session challenge and sends one paid request; nothing is
// retried and no channel is remembered: the caller keeps the ChannelState.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/crypto/u128.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/document.hpp"
#include "core/json/value.hpp"
#include "core/rpc/client.hpp"
#include "core/rpc/payment/config.hpp"
#include "core/rpc/payment/session.hpp"
#include "core/runtime/task.hpp"

namespace velmora::rpc::payment::session {

// The gateway's view of a channel after a paid status probe.
struct ChannelStatus {
  std::string channel_id;
  u128 accepted_cumulative = 0;
  u128 spent = 0;
};
// {"accepted_cumulative", "channel_id", "spent"}, amounts as decimal strings.
json::Value channel_status_json(const ChannelStatus& status);

// Locks `deposit` in the escrow and signs the first voucher for one call.
rt::Task<Result<ChannelState>> open(std::shared_ptr<http::HttpClient> client, ResolvedPayment payment,
                                    u128 deposit);
// Adds `additional_deposit` to the channel; the new state to store.
rt::Task<Result<ChannelState>> top_up(std::shared_ptr<http::HttpClient> client, ResolvedPayment payment,
                                      ChannelState channel, u128 additional_deposit);
// Settles the stored cumulative spend and refunds the rest.
rt::Task<Result<void>> close(std::shared_ptr<http::HttpClient> client, ResolvedPayment payment,
                             ChannelState channel);
// A paid probe that advances the voucher by per_call.
rt::Task<Result<ChannelStatus>> status(std::shared_ptr<http::HttpClient> client, ResolvedPayment payment,
                                       ChannelState channel);
// One JSON-RPC call on "{gateway}/session/{network}" (the network one
// encoded path segment) paid with a voucher for `new_cumulative`; the call's
// result.
rt::Task<Result<json::Document>> voucher_call(std::shared_ptr<http::HttpClient> client, ResolvedPayment payment,
                                           std::string method, std::string network, ChannelState channel,
                                           u128 new_cumulative, std::optional<json::Value> params);

}  // namespace velmora::rpc::payment::session

namespace velmora::rpc {

// The client's operations: resolve the payment settings, then run the
// channel step with the handle's keyless client.
rt::Task<Result<payment::session::ChannelState>> mpp_open(RpcApiClient client, crypto::u128 deposit);
rt::Task<Result<payment::session::ChannelState>> mpp_top_up(RpcApiClient client,
                                                            payment::session::ChannelState channel,
                                                            crypto::u128 additional_deposit);
rt::Task<Result<void>> mpp_close(RpcApiClient client, payment::session::ChannelState channel);
rt::Task<Result<payment::session::ChannelStatus>> mpp_status(RpcApiClient client,
                                                             payment::session::ChannelState channel);
rt::Task<Result<json::Document>> mpp_session_call(RpcApiClient client, std::string method, std::string network,
                                               payment::session::ChannelState channel,
                                               crypto::u128 new_cumulative, std::optional<json::Value> params);

}  // namespace velmora::rpc
