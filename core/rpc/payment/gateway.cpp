/*
 * Picks the credit-drawdown offer out of an x402 402 body, turns it into a payment header, and
 * exposes the client's gateway credit operations. authorize_x402_credit reads the body and lets
 * select_x402_credit_entry choose an offer. A chosen offer goes to authorize_x402_selected. When
 * nothing is chosen, the error lists the offer menu together with the skip notes gathered during
 * selection. Each velmora::rpc wrapper first resolves the client's payment configuration and
 * returns its error unchanged. Otherwise it forwards to the drawdown operation with the client's
 * keyless HTTP client and only the session's token; the account id and expiry are not passed on.
 */
#include "core/rpc/payment/gateway.hpp"

#include <utility>

#include "core/rpc/payment/signer/text.hpp"
#include "core/rpc/payment/x402.hpp"
#include "core/text.hpp"

namespace velmora::rpc::payment {

namespace {

std::string dec(u128 v) { return crypto::format_u128(v); }

// Returns an empty string when the key is absent or not a string, so such an offer fails the
// network or asset match below.
std::string member_text(const json::Value& offer, std::string_view key) {
  const json::Value* v = offer.find(key);
  return v != nullptr && v->is_string() ? *v->if_string() : std::string();
}

}  // namespace

CreditChoice select_x402_credit_entry(const ResolvedPayment& payment, const json::Value::Array& offers,
                                      std::vector<std::string>& skip_notes) {
  const json::Value* best = nullptr;
  u128 best_amount = 0;
  std::size_t candidates = 0;
  for (const json::Value& offer : offers) {
    std::string network = member_text(offer, "network");
    std::string asset = member_text(offer, "asset");
    // The network must match exactly, while the asset compares ASCII case-insensitively.
    if (network != payment.pay_network) continue;
    if (!ascii_iequals(asset, payment.asset)) continue;
    const json::Value* name = offer.pointer("/extra/name");
    // Batched nanopayment offers are noted and skipped, so they never count as candidates.
    if (name != nullptr && name->is_string() && *name->if_string() == "GatewayWalletBatched") {
      skip_notes.push_back(network + "/" + asset + ": GatewayWalletBatched (nanopayment)");
      continue;
    }
    const json::Value* amount_value = offer.find("amount");
    std::optional<u128> amount;
    if (amount_value != nullptr && amount_value->is_string()) {
      amount = crypto::parse_u128_decimal(*amount_value->if_string());
    }
    // An amount that is absent, not a string or not a decimal u128 is noted and skipped; a
    // non-string amount is quoted as empty text.
    if (!amount) {
      std::string shown = amount_value != nullptr && amount_value->is_string() ? *amount_value->if_string() : "";
      skip_notes.push_back(network + "/" + asset + ": amount " + ::velmora::payment::quoted_form(shown) +
                           " is not an integer");
      continue;
    }
    // Counts only offers that passed every filter above.
    ++candidates;
    // The highest price wins; among equals the later offer.
    if (best == nullptr || *amount >= best_amount) {
      best = &offer;
      best_amount = *amount;
    }
  }
  CreditChoice choice;
  // Fewer than two candidates gives an empty choice with amount 0 and over_ceiling false. A single
  // matching offer of 1000 is therefore reported as "no credit-drawdown offer", and no skip note
  // mentions it.
  if (candidates < 2) return choice;
  // Only the best offer is tested against the ceiling. With offers 500 and 2000 and max_amount
  // 1000, the result is over_ceiling true, amount 2000 and no offer; the 500 offer is not used as
  // a fallback.
  if (best_amount > payment.max_amount) {
    skip_notes.push_back(payment.pay_network + "/" + payment.asset + ": credit amount " + dec(best_amount) +
                         " exceeds max_amount " + dec(payment.max_amount));
    choice.over_ceiling = true;
    choice.amount = best_amount;
    return choice;
  }
  // Copies the offer, because best points into the caller's array.
  choice.offer = *best;
  choice.amount = best_amount;
  return choice;
}

rt::Task<Result<PaymentHeader>> authorize_x402_credit(std::shared_ptr<http::HttpClient> client,
                                                      const ResolvedPayment& payment, std::string body) {
  // A body that read_x402_body rejects returns its error before any offer is looked at.
  Result<X402Body> parsed = read_x402_body(body);
  if (!parsed.ok()) co_return std::move(parsed).error();
  std::vector<std::string> notes;
  CreditChoice choice = select_x402_credit_entry(payment, parsed->accepts, notes);
  if (choice.offer) {
    Result<std::string> credential =
        co_await authorize_x402_selected(client, payment, parsed->x402Version, std::move(*choice.offer));
    if (!credential.ok()) co_return std::move(credential).error();
    co_return PaymentHeader::x402(std::move(credential).value());
  }
  // Built after selection so that the menu carries the skip notes appended there.
  std::string menu = describe_offered(parsed->accepts, notes);
  // With best 2000 and max_amount 1000, the message asks to raise max_amount to at least 2000.
  if (choice.over_ceiling) {
    co_return SdkError::payment_unsupported("the credit-drawdown offer for " + payment.pay_network + "/" +
                                            payment.asset + " is " + dec(choice.amount) +
                                            " base units, above max_amount " + dec(payment.max_amount) +
                                            "; raise max_amount to at least " + dec(choice.amount) +
                                            ". Full menu: " + menu);
  }
  co_return SdkError::payment_unsupported("no credit-drawdown offer for " + payment.pay_network + "/" +
                                          payment.asset + ". " + menu);
}

}  // namespace velmora::rpc::payment

namespace velmora::rpc {

namespace dd = payment::drawdown;

rt::Task<Result<dd::GatewaySession>> gateway_authenticate(RpcApiClient client) {
  Result<payment::ResolvedPayment> resolved = payment::resolve_payment(client);
  if (!resolved.ok()) co_return std::move(resolved).error();
  co_return co_await dd::authenticate(client.config->keyless_client, resolved.value());
}

rt::Task<Result<CreditsResponse>> gateway_credits(RpcApiClient client, dd::GatewaySession session) {
  Result<payment::ResolvedPayment> resolved = payment::resolve_payment(client);
  if (!resolved.ok()) co_return std::move(resolved).error();
  co_return co_await dd::credits(client.config->keyless_client, resolved.value(), std::move(session.token));
}

rt::Task<Result<CreditsResponse>> gateway_buy_credits(RpcApiClient client, dd::GatewaySession session,
                                                      std::string network) {
  Result<payment::ResolvedPayment> resolved = payment::resolve_payment(client);
  if (!resolved.ok()) co_return std::move(resolved).error();
  co_return co_await dd::buy_credits(client.config->keyless_client, resolved.value(), std::move(session.token),
                                     std::move(network));
}

rt::Task<Result<dd::DripReceipt>> gateway_drip(RpcApiClient client, dd::GatewaySession session) {
  Result<payment::ResolvedPayment> resolved = payment::resolve_payment(client);
  if (!resolved.ok()) co_return std::move(resolved).error();
  co_return co_await dd::drip(client.config->keyless_client, resolved.value(), std::move(session.token));
}

// Takes method before session, while dd::drawdown_call takes the token before the method.
rt::Task<Result<json::Document>> gateway_drawdown_call(RpcApiClient client, std::string method,
                                                    dd::GatewaySession session, std::string network,
                                                    std::optional<json::Value> params) {
  Result<payment::ResolvedPayment> resolved = payment::resolve_payment(client);
  if (!resolved.ok()) co_return std::move(resolved).error();
  co_return co_await dd::drawdown_call(client.config->keyless_client, resolved.value(), std::move(session.token),
                                       std::move(method), std::move(network), std::move(params));
}

}  // namespace velmora::rpc
