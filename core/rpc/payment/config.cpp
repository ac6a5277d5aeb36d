/*
 * Turns a client's payment configuration into a ResolvedPayment. The scheme string picks X402 or
 * Mpp. For X402, the pay network's prefix picks an EVM or Solana signer, while Mpp keeps the Tempo
 * signer. The ceiling is parsed as a decimal integer, and Solana signers get an RPC endpoint.
 * resolve_payment runs this for a client and may swap the public Solana default for the client's
 * mapped endpoint; payment_address and the gateway-base helpers build on that result.
 */
#include "core/rpc/payment/config.hpp"

#include <utility>

#include "core/text.hpp"

namespace velmora::rpc::payment {

// A plain substring test, so the reference matches anywhere in the pay network string, with or
// without a "solana:" prefix.
bool solana_pay_network_is_devnet(std::string_view pay_network) {
  return pay_network.find(kSolanaDevnetRef) != std::string_view::npos;
}

Result<ResolvedPayment> ResolvedPayment::from_config(const PaymentConfig& config,
                                                     std::shared_ptr<const SignerKey> key) {
  PaymentScheme scheme;
  if (config.scheme == "x402") {
    scheme = PaymentScheme::X402;
  } else if (config.scheme == "mpp" || config.scheme == "mpp-charge") {
    // "mpp-charge" is accepted as a second spelling of the Mpp scheme.
    scheme = PaymentScheme::Mpp;
  } else {
    return SdkError::config("unknown payment scheme " + debug_quote(config.scheme) +
                            " (expected \"x402\" or \"mpp\")");
  }

  SignerKind kind = SignerKind::Tempo;
  if (scheme == PaymentScheme::X402) {
    std::string_view net = config.pay_network;
    // Only the prefix is checked, so a network such as "eip155:" with nothing after it passes
    // here.
    if (net.size() >= 7 && net.substr(0, 7) == "eip155:") {
      kind = SignerKind::Evm;
    } else if (net.size() >= 7 && net.substr(0, 7) == "solana:") {
      kind = SignerKind::Svm;
    } else {
      return SdkError::config("x402 pay_network must start with eip155: or solana:, got " +
                              debug_quote(config.pay_network));
    }
  }

  // This runs after the scheme and network checks, so those errors are reported before a bad
  // ceiling.
  std::optional<u128> ceiling = crypto::parse_u128_decimal(config.max_amount);
  if (!ceiling) {
    return SdkError::config("max_amount must be an integer in base units, got " +
                            debug_quote(config.max_amount));
  }

  std::optional<std::string> svm_rpc_url;
  // Only Svm signers get an endpoint, so svm_rpc_url stays empty for Evm and Tempo. An explicit
  // setting wins over the public devnet or mainnet default.
  if (kind == SignerKind::Svm) {
    if (config.svm_rpc_url) {
      svm_rpc_url = *config.svm_rpc_url;
    } else {
      svm_rpc_url = std::string(solana_pay_network_is_devnet(config.pay_network) ? kSolanaDevnetRpc
                                                                                  : kSolanaMainnetRpc);
    }
  }

  // A key handed in by the client is reused; otherwise the signer derives its own from config.key.
  return ResolvedPayment{
      key ? Signer(kind, std::move(key)) : Signer(kind, config.key),
      *ceiling,
      config.pay_network,
      config.asset,
      config.base_url_override,
      std::move(svm_rpc_url),
      scheme,
  };
}

Result<ResolvedPayment> resolve_payment(const RpcApiClient& client) {
  if (!client.payment) return SdkError::config("no payment lane configured");
  const PaymentConfig& config = *client.payment;
  Result<ResolvedPayment> resolved = ResolvedPayment::from_config(config, client.payment_key);
  if (!resolved) return resolved;
  // The public default gives way to the client's own Solana endpoint.
  if (resolved->svm_rpc_url && !config.svm_rpc_url) {
    if (auto mapped = client.tooling_svm_url(resolved->pay_network)) {
      resolved->svm_rpc_url = std::move(*mapped);
    }
  }
  return resolved;
}

Result<std::string> payment_address(const RpcApiClient& client) {
  Result<ResolvedPayment> resolved = resolve_payment(client);
  if (!resolved) return std::move(resolved).error();
  return resolved->signer.address();
}

std::string gateway_base(const ResolvedPayment& resolved, std::string_view default_base) {
  std::string base(resolved.base_url_override ? std::string_view(*resolved.base_url_override)
                                              : default_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string lane_gateway_base(const ResolvedPayment& resolved) {
  // Any override applies to both lanes; only the default differs by scheme.
  return gateway_base(resolved, resolved.scheme == PaymentScheme::X402 ? kDefaultX402GatewayBase
                                                                        : kDefaultMppGatewayBase);
}

}  // namespace velmora::rpc::payment
