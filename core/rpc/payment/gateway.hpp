// The credit offer of an x402 gateway's 402 answer and its authorisation,
// and the client's gateway credit operations (sign-in, balance, purchase,
// faucet, metered calls).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/u128.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/document.hpp"
#include "core/json/value.hpp"
#include "core/rpc/client.hpp"
#include "core/rpc/payment/challenge.hpp"
#include "core/rpc/payment/config.hpp"
#include "core/rpc/payment/drawdown.hpp"
#include "core/runtime/task.hpp"

namespace velmora::rpc::payment {

// The outcome of choosing a credit offer: the offer and its amount, or none
// (with the highest candidate's amount when that one was above max_amount).
struct CreditChoice {
  std::optional<json::Value> offer;
  u128 amount = 0;
  bool over_ceiling = false;
};

// Among the offers on the configured network and asset with a readable
// amount (nanopayment offers excluded), the highest-priced one when there
// are at least two; notes on offers passed over are appended.
CreditChoice select_x402_credit_entry(const ResolvedPayment& payment, const json::Value::Array& offers,
                                      std::vector<std::string>& skip_notes);

// The 402 body of a credit purchase to its x402 credential.
rt::Task<Result<PaymentHeader>> authorize_x402_credit(std::shared_ptr<http::HttpClient> client,
                                                      const ResolvedPayment& payment, std::string body);

}  // namespace velmora::rpc::payment

namespace velmora::rpc {

rt::Task<Result<payment::drawdown::GatewaySession>> gateway_authenticate(RpcApiClient client);
rt::Task<Result<CreditsResponse>> gateway_credits(RpcApiClient client, payment::drawdown::GatewaySession session);
rt::Task<Result<CreditsResponse>> gateway_buy_credits(RpcApiClient client, payment::drawdown::GatewaySession session,
                                                      std::string network);
rt::Task<Result<payment::drawdown::DripReceipt>> gateway_drip(RpcApiClient client,
                                                              payment::drawdown::GatewaySession session);
rt::Task<Result<json::Document>> gateway_drawdown_call(RpcApiClient client, std::string method,
                                                    payment::drawdown::GatewaySession session, std::string network,
                                                    std::optional<json::Value> params);

}  // namespace velmora::rpc
