// Payment settings resolved for one paid operation: the signer, the spend
// ceiling, the scheme and the Solana endpoint. Resolution happens every time
// a paid operation runs, so a bad setting is a Config error of the operation
// that needed it; only the key's derivation is kept, with the client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/u128.hpp"
#include "core/error.hpp"
#include "core/rpc/client.hpp"
#include "core/rpc/payment/signer/signer.hpp"
#include "velmora/records/config.hpp"

namespace velmora::rpc::payment {

using Signer = ::velmora::payment::Signer;
using SignerKey = ::velmora::payment::SignerKey;
using SignerKind = ::velmora::payment::SignerKind;
using ::velmora::crypto::u128;

// X402: challenge in a 402 body, credential in PAYMENT-SIGNATURE.
// Mpp: challenge in WWW-Authenticate, credential in "Authorization: Payment".
enum class PaymentScheme : std::uint8_t { X402, Mpp };

// Default gateway bases (absolute HTTPS, no trailing "/").
inline constexpr std::string_view kDefaultX402GatewayBase = "https://x402.gateway.velmora.io";
inline constexpr std::string_view kDefaultMppGatewayBase = "https://mpp.gateway.velmora.io";
// Public Solana JSON-RPC endpoints used when nothing better is configured.
inline constexpr std::string_view kSolanaDevnetRpc = "https://api.devnet.solana.com";
inline constexpr std::string_view kSolanaMainnetRpc = "https://api.mainnet-beta.solana.com";
// The CAIP-2 reference of Solana devnet.
inline constexpr std::string_view kSolanaDevnetRef = "EtWTRABZaYq6iMfeYKouRu166VU2xqa1";

struct ResolvedPayment {
  Signer signer;  // holds the key text as configured; wiped when dropped
  u128 max_amount = 0;
  std::string pay_network;
  std::string asset;
  std::optional<std::string> base_url_override;
  std::optional<std::string> svm_rpc_url;  // present exactly for Svm signers
  PaymentScheme scheme = PaymentScheme::X402;

  // Scheme, signer kind, ceiling, Solana endpoint, in that order; the first
  // failure is a Config error. No network, clock or lock. The signer uses
  // `key` when given (the configuration's key, derived at most once), else
  // a key of its own from the configured text.
  static Result<ResolvedPayment> from_config(const PaymentConfig& config,
                                             std::shared_ptr<const SignerKey> key = nullptr);
};

// The client's payment settings resolved, the Solana endpoint refined from
// the network map when no explicit svm_rpc_url was configured. Without
// settings: Config "no payment lane configured".
Result<ResolvedPayment> resolve_payment(const RpcApiClient& client);

// The configured wallet's address, derived offline from the key.
Result<std::string> payment_address(const RpcApiClient& client);

// Whether a pay network names Solana devnet (contains its CAIP-2 reference).
bool solana_pay_network_is_devnet(std::string_view pay_network);

// The gateway base of a road: the override when configured, else
// `default_base`; every trailing "/" removed.
std::string gateway_base(const ResolvedPayment& resolved, std::string_view default_base);
// The per-request lane's default: the x402 gateway for X402, MPP for Mpp.
std::string lane_gateway_base(const ResolvedPayment& resolved);

// Amounts (ceilings and prices) follow crypto::parse_u128_decimal.

}  // namespace velmora::rpc::payment
