// MPP charge: choosing the "tempo" Payment challenge for the configured
// chain, checking its price and building the signed charge credential.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/rpc/payment/challenge.hpp"
#include "core/rpc/payment/config.hpp"

namespace velmora::rpc::payment {

// One Payment challenge; absent parameters are empty.
struct MppChallenge {
  std::string id;
  std::string realm;
  std::string method;
  std::string intent;
  std::string description;
  std::string expires;
  std::string request;  // base64url JSON, as received
};

// The challenges of a WWW-Authenticate value, those without a method dropped.
std::vector<MppChallenge> parse_mpp_challenges(std::string_view header_value);

// The lane's MPP step: the WWW-Authenticate value to an Authorization header.
Result<PaymentHeader> authorize_mpp(const ResolvedPayment& resolved, std::string_view www_authenticate);

// The same with the clock reading given.
Result<PaymentHeader> authorize_mpp_at(const ResolvedPayment& resolved, std::string_view www_authenticate,
                                       std::uint64_t now);

// The base64url credential for the chosen challenge and signed transaction.
Result<std::string> build_mpp_credential(const MppChallenge& challenge,
                                         std::span<const std::uint8_t> signed_tx,
                                         std::uint64_t chain_id, std::string_view payer_address);

}  // namespace velmora::rpc::payment
