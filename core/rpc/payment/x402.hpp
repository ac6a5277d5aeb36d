// x402 per-request payments: reading the offers of a 402 body, choosing the
// cheapest one the configuration allows, authorising it (EIP-3009 under
// EIP-712 on EVM networks, a signed transfer on Solana) and wording refusals.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/u128.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/rpc/payment/challenge.hpp"
#include "core/rpc/payment/config.hpp"
#include "core/runtime/task.hpp"

namespace velmora::rpc::payment {

using crypto::u128;

// The 402 body of an x402 gateway.
struct X402Body {
  std::uint32_t x402Version = 0;
  json::Value::Array accepts;
};

bool read(json::Reader& r, X402Body& body);

// Reads a 402 body. Any failure is PaymentUnsupported "an unparseable x402
// challenge (invalid JSON: <reader message with its position>)".
Result<X402Body> read_x402_body(std::string_view text);

// The lane's x402 step: the 402 body text to a PAYMENT-SIGNATURE header.
rt::Task<Result<PaymentHeader>> authorize_x402(std::shared_ptr<http::HttpClient> client,
                                               ResolvedPayment resolved, std::string body);

// The cheapest offer on the configured network and asset within max_amount
// (the earliest among equals); notes on offers passed over are appended.
std::optional<json::Value> select_x402_entry(const ResolvedPayment& resolved,
                                             const json::Value::Array& offers,
                                             std::vector<std::string>& skip_notes);

// The smallest amount above max_amount among offers otherwise eligible.
std::optional<u128> cheapest_over_ceiling(const ResolvedPayment& resolved,
                                          const json::Value::Array& offers);

// "[net/asset, ...]" and, with notes, "; skipped: [...]".
std::string describe_offered(const json::Value::Array& offers,
                             const std::vector<std::string>& skip_notes);

// The credential text for a chosen offer, by the signer kind.
rt::Task<Result<std::string>> authorize_x402_selected(std::shared_ptr<http::HttpClient> client,
                                                      ResolvedPayment resolved,
                                                      std::uint32_t x402_version, json::Value offer);

// EIP-3009 authorisation of an offer on an eip155 network: the credential text.
Result<std::string> authorize_x402_evm(const ResolvedPayment& resolved, std::uint32_t x402_version,
                                       const json::Value& offer);

// The same with the clock reading and the nonce given.
Result<std::string> authorize_x402_evm_at(const ResolvedPayment& resolved, std::uint32_t x402_version,
                                          const json::Value& offer, std::uint64_t now,
                                          const std::array<std::uint8_t, 32>& nonce);

// The X402Credential: {"accepted": offer, "payload": payload, "x402Version":
// version}, keys sorted at every level, compact, in padded standard base64.
std::string x402_credential_text(const json::Value& offer, json::Value payload,
                                 std::uint32_t x402_version);

// The text of PaymentRejected for the body of a refused paid request.
std::string enrich_rejection(const ResolvedPayment& resolved, std::string_view body);

}  // namespace velmora::rpc::payment
