// The x402 gateway's prepaid credits (drawdown): the sign-in with a signed
// EIP-4361 message (or its Solana form), the balance, the testnet faucet,
// metered JSON-RPC calls and the credit purchase. The gateway session is
// handed to the caller and passed back to every credit operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/document.hpp"
#include "core/json/value.hpp"
#include "core/rpc/payment/config.hpp"
#include "core/runtime/task.hpp"
#include "velmora/records/rpc_gateway.hpp"

namespace velmora::rpc::payment::drawdown {

// The statement line of the sign-in message.
inline constexpr std::string_view kSignInStatement =
    "I accept the Velmora Terms of Service: https://velmora.io/terms";

// A signed-in session: the bearer token, its expiry and the account id.
struct GatewaySession {
  std::string token;
  std::int64_t exp_unix = 0;
  std::string account_id;
};

// What the faucet reported.
struct DripReceipt {
  std::string account_id;
  std::optional<std::string> wallet_address;
  std::optional<std::string> network;
  std::optional<std::string> transfer_id;
  std::optional<std::string> amount_usdc;
  std::optional<std::string> transaction_hash;
};

// {"account_id", "exp_unix", "token"}.
json::Value gateway_session_json(const GatewaySession& session);
// {"account_id", "credits"}.
json::Value credits_json(const CreditsResponse& credits);
// All six keys; absent ones null.
json::Value drip_receipt_json(const DripReceipt& receipt);

// Reads a session back from its dictionary (or the three-item list form).
// The message is the reader's; string values are never echoed in it.
Result<GatewaySession> read_session(const json::Value& value);

// "YYYY-MM-DDTHH:MM:SS.000Z" of the wall clock (UTC).
std::string rfc3339_now();
std::string rfc3339_at(std::uint64_t unix_secs);

std::string siwe_message(std::string_view domain, std::string_view address, std::uint64_t chain_id,
                         std::string_view nonce, std::string_view issued_at, std::string_view statement);
std::string siws_message(std::string_view domain, std::string_view address, std::string_view chain_id,
                         std::string_view nonce, std::string_view issued_at, std::string_view statement);

// "eip155:<u64>" only.
Result<std::uint64_t> eip155_chain_id(std::string_view pay_network);
// The text after "solana:" (at least one character).
Result<std::string> solana_chain_id(std::string_view pay_network);
// EIP-55 mixed-case form of an address.
std::string to_checksum_address(std::string_view address);
// The URL without trailing "/" and without its "https://" / "http://" prefix.
std::string host_only(std::string_view url);

// The signed sign-in of one attempt.
struct SignIn {
  std::string message;
  std::string signature;
};
// Builds and signs the message for the gateway base with the given nonce
// and issue time (the asynchronous sign-in draws both fresh).
Result<SignIn> sign_in(const ResolvedPayment& payment, std::string_view gateway, std::string_view nonce,
                       std::string_view issued_at);

// The x402 gateway base of the credit roads (whatever the scheme).
std::string credit_gateway(const ResolvedPayment& payment);

rt::Task<Result<GatewaySession>> authenticate(std::shared_ptr<http::HttpClient> client,
                                              const ResolvedPayment& payment);
rt::Task<Result<CreditsResponse>> credits(std::shared_ptr<http::HttpClient> client, const ResolvedPayment& payment,
                                          std::string token);
rt::Task<Result<DripReceipt>> drip(std::shared_ptr<http::HttpClient> client, const ResolvedPayment& payment,
                                   std::string token);
// The metered call and the purchase go to "<credit gateway>/<network>", the
// network one encoded path segment (Config error, nothing sent, for an empty
// one, "." or "..").
rt::Task<Result<json::Document>> drawdown_call(std::shared_ptr<http::HttpClient> client,
                                            const ResolvedPayment& payment, std::string token, std::string method,
                                            std::string network, std::optional<json::Value> params);
rt::Task<Result<CreditsResponse>> buy_credits(std::shared_ptr<http::HttpClient> client,
                                              const ResolvedPayment& payment, std::string token,
                                              std::string network);

}  // namespace velmora::rpc::payment::drawdown
