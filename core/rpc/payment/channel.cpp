/*
 * Runs the MPP payment-channel session against the gateway: opening a channel with a signed escrow
 * deposit, topping it up, closing it with a final voucher, probing its status and making a
 * JSON-RPC call paid by a voucher. Each operation refuses amounts over the configured ceiling or
 * the deposit, and channels on another chain or asset. It then fetches a fresh session challenge,
 * has the signer produce the escrow transaction or voucher, and posts the credential. open and
 * top_up return the resulting ChannelState. The rpc-namespace wrappers at the end resolve the
 * client's payment settings on each call and send everything through its keyless client.
 */
#include "core/rpc/payment/channel.hpp"

#include <utility>

#include "core/crypto/codec.hpp"
#include "core/rpc/call.hpp"
#include "core/rpc/payment/paid_send.hpp"
#include "core/rpc/payment/challenge.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"

namespace velmora::rpc::payment::session {

namespace {

using ::velmora::payment::EscrowAction;
using ::velmora::payment::EscrowOpen;
using ::velmora::payment::EscrowTopUp;
using ::velmora::payment::TempoEscrowRequest;

// Decimal text of a 128-bit amount; amounts in payloads and error messages are written through it.
std::string dec(u128 v) { return crypto::format_u128(v); }

// Payments are signed only for the configured network and asset: a stored
// channel on another chain or token is refused before anything is signed.
std::optional<SdkError> channel_off_configuration(const ResolvedPayment& payment, const ChannelState& channel) {
  // A pay_network that does not parse is returned as that error, before the channel is looked at.
  Result<std::uint64_t> chain = caip2_or_bare_chain_id(payment.pay_network);
  if (!chain.ok()) return std::move(chain).error();
  // Chain ids must match exactly. Token and asset are compared ignoring ASCII case, so hex that
  // differs only in letter case still matches.
  if (channel.chain_id != chain.value() || !ascii_iequals(channel.token, payment.asset)) {
    return SdkError::payment_unsupported("the channel's token " + channel.token + " on eip155:" +
                                         std::to_string(channel.chain_id) + " is not the configured asset " +
                                         payment.asset + " on " + payment.pay_network);
  }
  return std::nullopt;
}

// A voucher is never signed for more than the channel holds.
std::optional<SdkError> voucher_over_deposit(u128 cumulative, u128 deposit) {
  // The bound is inclusive: a cumulative of 100 on a deposit of 100 passes, and 101 is refused.
  if (cumulative <= deposit) return std::nullopt;
  return SdkError::payment_unsupported("voucher cumulative " + dec(cumulative) + " exceeds channel deposit " +
                                       dec(deposit) + "; top up first");
}

// What the caller needs when an escrow transaction may have gone out: the
// channel (as it would be stored had the call succeeded) and the deposit moved.
PaidOutcome escrow_outcome(const ChannelState& would_be, u128 amount) {
  PaidOutcome out;
  // The reconcile record holds the channel id, the would-be channel as JSON and the moved amount
  // as decimal text.
  out.context = "channel " + would_be.channel_id;
  out.reconcile.channel_id = would_be.channel_id;
  out.reconcile.channel = std::make_shared<const json::Value>(channel_state_json(would_be));
  out.reconcile.amount = dec(amount);
  return out;
}

// Posts a credential whose payload carries a signed escrow transaction,
// which the gateway may broadcast whatever it answers: any outcome other than
// success is PaymentIndeterminate reporting `would_be` and `amount`. Success
// gives `would_be`.
rt::Task<Result<ChannelState>> post_escrow(std::shared_ptr<http::HttpClient> client, const ResolvedPayment& payment,
                                           const SessionChallenge& challenge, std::string address,
                                           json::Value::Object payload, ChannelState would_be, u128 amount) {
  // The outcome is built before posting and handed to post_session_credential. On success the
  // gateway's response body is not read and would_be is returned unchanged.
  std::optional<PaidOutcome> outcome = escrow_outcome(would_be, amount);
  Result<http::HttpResponse> posted =
      co_await post_session_credential(client, payment, challenge, std::move(address),
                                       json::Value(std::move(payload)), std::move(outcome));
  if (!posted.ok()) co_return std::move(posted).error();
  co_return would_be;
}

// action is "close" or "voucher" at the call sites here; the amount is the channel's running
// total, not the increment.
json::Value voucher_payload(const char* action, const std::string& channel_id, u128 cumulative,
                            std::string signature) {
  json::Value::Object o;
  o.emplace("action", action);
  o.emplace("channelId", channel_id);
  o.emplace("cumulativeAmount", dec(cumulative));
  o.emplace("signature", std::move(signature));
  return json::Value(std::move(o));
}

}  // namespace

// Amounts are written as decimal strings, so all 128 bits are kept in the JSON.
json::Value channel_status_json(const ChannelStatus& s) {
  json::Value::Object o;
  o.emplace("accepted_cumulative", dec(s.accepted_cumulative));
  o.emplace("channel_id", s.channel_id);
  o.emplace("spent", dec(s.spent));
  return json::Value(std::move(o));
}

rt::Task<Result<ChannelState>> open(std::shared_ptr<http::HttpClient> client, ResolvedPayment payment,
                                    u128 deposit) {
  // The deposit is checked against max_amount before any network request or signing.
  if (deposit > payment.max_amount) {
    co_return SdkError::payment_unsupported("requested channel deposit " + dec(deposit) + " exceeds max_amount " +
                                            dec(payment.max_amount));
  }
  // The challenge supplies the chain id, currency, recipient and escrow contract of the new
  // channel; a missing one ends the open before anything is signed.
  Result<SessionChallenge> probed = co_await probe_session_challenge(client, payment);
  if (!probed.ok()) co_return std::move(probed).error();
  const SessionChallenge& challenge = probed.value();
  Result<std::uint64_t> chain = challenge_chain_id(challenge);
  if (!chain.ok()) co_return std::move(chain).error();
  Result<std::string> token = require_str(challenge.request_json, "currency");
  if (!token.ok()) co_return std::move(token).error();
  Result<std::string> payee = require_str(challenge.request_json, "recipient");
  if (!payee.ok()) co_return std::move(payee).error();
  Result<std::string> escrow = challenge_escrow_contract(challenge);
  if (!escrow.ok()) co_return std::move(escrow).error();
  // The challenge's currency must be the configured asset (ASCII case ignored); otherwise the open
  // is refused before signing.
  if (!ascii_iequals(token.value(), payment.asset)) {
    co_return SdkError::payment_unsupported("MPP currency " + token.value() + " is not the configured asset " +
                                            payment.asset);
  }
  Result<std::string> address = payment.signer.address();
  if (!address.ok()) co_return std::move(address).error();
  // A random nonce, hex with a prefix, salts the escrow open and is kept in the returned state.
  std::string salt = crypto::hex_prefixed(random_nonce());
  Result<std::uint64_t> valid_before = session_valid_before(challenge);
  if (!valid_before.ok()) co_return std::move(valid_before).error();

  TempoEscrowRequest escrow_request;
  escrow_request.action = EscrowAction{EscrowOpen{deposit, payee.value(), token.value(), salt, address.value()}};
  escrow_request.chain_id = chain.value();
  escrow_request.valid_before = valid_before.value();
  escrow_request.escrow_contract = escrow.value();
  auto signed_tx = payment.signer.sign_escrow_tx(escrow_request);
  if (!signed_tx.ok()) co_return std::move(signed_tx).error();
  // The signer derives the channel id while signing the open transaction; without one there is no
  // id for the voucher or the stored state.
  if (!signed_tx->channel_id) co_return SdkError::config("open did not derive a channelId");
  std::string channel_id = crypto::hex_prefixed(*signed_tx->channel_id);

  // The first voucher pays for one call at once: its cumulative amount is the challenge's per-call
  // price. Example: deposit 1000 and price 10 give a voucher of 10 and a state with
  // cumulative_spent 10. A price above the deposit is refused.
  Result<u128> per_call = require_amount(challenge.request_json);
  if (!per_call.ok()) co_return std::move(per_call).error();
  if (per_call.value() > deposit) {
    co_return SdkError::payment_unsupported("the channel's per-call price " + dec(per_call.value()) +
                                            " exceeds the requested deposit " + dec(deposit));
  }
  Result<std::string> signature =
      payment.signer.sign_session_voucher(channel_id, per_call.value(), chain.value(), escrow.value());
  if (!signature.ok()) co_return std::move(signature).error();

  // The payload carries both the signed open transaction and the first voucher, with the payer's
  // address as authorizedSigner.
  json::Value::Object payload;
  payload.emplace("action", "open");
  payload.emplace("authorizedSigner", address.value());
  payload.emplace("channelId", channel_id);
  payload.emplace("cumulativeAmount", dec(per_call.value()));
  payload.emplace("signature", std::move(signature).value());
  payload.emplace("transaction", crypto::hex_prefixed(signed_tx->handoff));
  payload.emplace("type", "transaction");

  // The state describes the channel as it will be once the gateway accepts the open; post_escrow
  // returns it unchanged on success.
  ChannelState state;
  state.channel_id = std::move(channel_id);
  state.token = std::move(token).value();
  state.payee = std::move(payee).value();
  state.salt = std::move(salt);
  state.authorized_signer = address.value();
  state.escrow_contract = std::move(escrow).value();
  state.deposit = deposit;
  state.cumulative_spent = per_call.value();
  state.per_call = per_call.value();
  state.chain_id = chain.value();
  co_return co_await post_escrow(client, payment, challenge, std::move(address).value(), std::move(payload),
                                 std::move(state), deposit);
}

rt::Task<Result<ChannelState>> top_up(std::shared_ptr<http::HttpClient> client, ResolvedPayment payment,
                                      ChannelState channel, u128 additional_deposit) {
  // A top-up moves funds like an open: it is held to the same ceiling, and
  // the new deposit must be representable.
  if (additional_deposit > payment.max_amount) {
    co_return SdkError::payment_unsupported("requested channel top-up " + dec(additional_deposit) +
                                            " exceeds max_amount " + dec(payment.max_amount));
  }
  // The check is written as a subtraction so it cannot overflow itself. With the deposit at
  // kU128Max - 5, a top-up of 6 is refused and one of 5 fits, so the addition below cannot wrap.
  if (additional_deposit > crypto::kU128Max - channel.deposit) {
    co_return SdkError::payment_unsupported("channel deposit " + dec(channel.deposit) + " plus top-up " +
                                            dec(additional_deposit) + " exceeds the largest base-unit amount");
  }
  // The stored channel must match the configured chain and asset before the challenge is fetched
  // or anything is signed.
  if (auto refused = channel_off_configuration(payment, channel)) co_return std::move(*refused);
  Result<std::string> address = payment.signer.address();
  if (!address.ok()) co_return std::move(address).error();
  Result<SessionChallenge> probed = co_await probe_session_challenge(client, payment);
  if (!probed.ok()) co_return std::move(probed).error();
  const SessionChallenge& challenge = probed.value();
  Result<std::uint64_t> valid_before = session_valid_before(challenge);
  if (!valid_before.ok()) co_return std::move(valid_before).error();

  // Chain id and escrow contract in the transaction come from the stored channel; the fresh
  // challenge only supplies valid_before here.
  TempoEscrowRequest escrow_request;
  escrow_request.action = EscrowAction{EscrowTopUp{channel.channel_id, additional_deposit, channel.token}};
  escrow_request.chain_id = channel.chain_id;
  escrow_request.valid_before = valid_before.value();
  escrow_request.escrow_contract = channel.escrow_contract;
  auto signed_tx = payment.signer.sign_escrow_tx(escrow_request);
  if (!signed_tx.ok()) co_return std::move(signed_tx).error();

  json::Value::Object payload;
  payload.emplace("action", "topUp");
  payload.emplace("additionalDeposit", dec(additional_deposit));
  payload.emplace("channelId", channel.channel_id);
  payload.emplace("transaction", crypto::hex_prefixed(signed_tx->handoff));
  payload.emplace("type", "transaction");
  // channel is this function's copy, so raising its deposit here builds the would-be state without
  // touching the caller's. The raise cannot wrap after the check above.
  channel.deposit += additional_deposit;
  co_return co_await post_escrow(client, payment, challenge, std::move(address).value(), std::move(payload),
                                 std::move(channel), additional_deposit);
}

rt::Task<Result<void>> close(std::shared_ptr<http::HttpClient> client, ResolvedPayment payment,
                             ChannelState channel) {
  // The closing voucher repeats cumulative_spent, adding no new spend, and is refused if that
  // total exceeds the deposit.
  if (auto refused = voucher_over_deposit(channel.cumulative_spent, channel.deposit)) co_return std::move(*refused);
  if (auto refused = channel_off_configuration(payment, channel)) co_return std::move(*refused);
  Result<std::string> address = payment.signer.address();
  if (!address.ok()) co_return std::move(address).error();
  Result<SessionChallenge> probed = co_await probe_session_challenge(client, payment);
  if (!probed.ok()) co_return std::move(probed).error();
  Result<std::string> signature = payment.signer.sign_session_voucher(
      channel.channel_id, channel.cumulative_spent, channel.chain_id, channel.escrow_contract);
  if (!signature.ok()) co_return std::move(signature).error();
  json::Value payload =
      voucher_payload("close", channel.channel_id, channel.cumulative_spent, std::move(signature).value());
  // No PaidOutcome is passed because no escrow transaction goes out; the response is not read
  // beyond success.
  Result<http::HttpResponse> posted = co_await post_session_credential(client, payment, probed.value(),
                                                                       std::move(address).value(),
                                                                       std::move(payload), std::nullopt);
  if (!posted.ok()) co_return std::move(posted).error();
  co_return Result<void>();
}

rt::Task<Result<ChannelStatus>> status(std::shared_ptr<http::HttpClient> client, ResolvedPayment payment,
                                       ChannelState channel) {
  // The probe costs one per_call; a total that would not fit is no room.
  bool fits = channel.per_call <= crypto::kU128Max - channel.cumulative_spent;
  u128 next = fits ? channel.cumulative_spent + channel.per_call : crypto::kU128Max;
  if (!fits || next > channel.deposit) {
    // remaining floors at 0 for a channel whose spent total is already past its deposit.
    u128 remaining = channel.deposit > channel.cumulative_spent ? channel.deposit - channel.cumulative_spent : 0;
    co_return SdkError::payment_unsupported("the channel has no room for a status probe (it costs " +
                                            dec(channel.per_call) + " of the " + dec(remaining) +
                                            " remaining); top up first");
  }
  if (auto refused = channel_off_configuration(payment, channel)) co_return std::move(*refused);
  Result<std::string> address = payment.signer.address();
  if (!address.ok()) co_return std::move(address).error();
  // The voucher is signed for next, one call beyond the spent total, before the challenge is
  // fetched.
  Result<std::string> signature =
      payment.signer.sign_session_voucher(channel.channel_id, next, channel.chain_id, channel.escrow_contract);
  if (!signature.ok()) co_return std::move(signature).error();
  Result<SessionChallenge> probed = co_await probe_session_challenge(client, payment);
  if (!probed.ok()) co_return std::move(probed).error();
  json::Value payload = voucher_payload("voucher", channel.channel_id, next, std::move(signature).value());
  Result<http::HttpResponse> posted = co_await post_session_credential(client, payment, probed.value(),
                                                                       std::move(address).value(),
                                                                       std::move(payload), std::nullopt);
  if (!posted.ok()) co_return std::move(posted).error();

  // The gateway's answer comes only from the Payment-Receipt header. acceptedCumulative and spent
  // must both be strings that parse as 128-bit amounts.
  std::optional<std::string> header = printable_header(posted.value(), "payment-receipt");
  if (!header) co_return SdkError::config("the gateway's response carried no Payment-Receipt header");
  Result<json::Value> receipt = decode_b64url_json(*header);
  if (!receipt.ok()) co_return SdkError::config("the gateway's Payment-Receipt did not decode");
  Result<std::string> accepted_text = require_str(receipt.value(), "acceptedCumulative");
  if (!accepted_text.ok()) co_return std::move(accepted_text).error();
  Result<std::string> spent_text = require_str(receipt.value(), "spent");
  if (!spent_text.ok()) co_return std::move(spent_text).error();
  Result<u128> accepted = parse_u128(accepted_text.value());
  if (!accepted.ok()) co_return std::move(accepted).error();
  Result<u128> spent = parse_u128(spent_text.value());
  if (!spent.ok()) co_return std::move(spent).error();
  // The caller's channel is a copy here, so its cumulative_spent is not advanced; the status
  // returns the gateway's figures with the channel id.
  co_return ChannelStatus{channel.channel_id, accepted.value(), spent.value()};
}

rt::Task<Result<json::Document>> voucher_call(std::shared_ptr<http::HttpClient> client, ResolvedPayment payment,
                                           std::string method, std::string network, ChannelState channel,
                                           u128 new_cumulative, std::optional<json::Value> params) {
  // The network name is checked as a URL path segment, and the request body is built before any
  // check or signature, so a bad network fails first.
  Result<std::string> segment = url::path_segment("network", network);
  if (!segment.ok()) co_return std::move(segment).error();
  std::string body = request_body(method, params);
  // new_cumulative is the caller's chosen running total; here it is checked only against the
  // deposit and the channel's configuration.
  if (auto refused = voucher_over_deposit(new_cumulative, channel.deposit)) co_return std::move(*refused);
  if (auto refused = channel_off_configuration(payment, channel)) co_return std::move(*refused);
  Result<std::string> address = payment.signer.address();
  if (!address.ok()) co_return std::move(address).error();
  Result<std::string> signature = payment.signer.sign_session_voucher(channel.channel_id, new_cumulative,
                                                                      channel.chain_id, channel.escrow_contract);
  if (!signature.ok()) co_return std::move(signature).error();
  Result<SessionChallenge> probed = co_await probe_session_challenge(client, payment);
  if (!probed.ok()) co_return std::move(probed).error();
  json::Value payload = voucher_payload("voucher", channel.channel_id, new_cumulative, std::move(signature).value());
  // The credential names the payer with the channel's chain id, not one read from the challenge.
  Result<std::string> credential = build_credential(probed.value(), address.value(), channel.chain_id, payload);
  if (!credential.ok()) co_return std::move(credential).error();

  http::HttpRequest request;
  request.method = "POST";
  // The call goes to the session URL for this network, with the voucher credential in the
  // Authorization header as "Payment <credential>".
  request.url = session_base(payment, segment.value());
  request.headers.emplace_back("authorization",
                               PaymentHeader::mpp(std::move(credential).value()).header_value());
  request.body = std::move(body);
  Result<http::HttpResponse> sent = co_await send_paid(client, std::move(request));
  if (!sent.ok()) co_return std::move(sent).error();
  // The voucher reached the gateway: a lost answer is an unknown outcome.
  Result<std::string> text = paid_text(sent.value());
  if (!text.ok()) co_return std::move(text).error();
  // The status is passed as 200, so a body that is not a JSON-RPC response is a Decode error and
  // an error object is an Rpc error.
  co_return parse_rpc(text.value(), 200);
}

}  // namespace velmora::rpc::payment::session

namespace velmora::rpc {

namespace ps = payment::session;

// Each wrapper resolves the client's payment settings afresh, returns any resolution error
// unchanged, and runs the session operation over the config's keyless HTTP client.
rt::Task<Result<ps::ChannelState>> mpp_open(RpcApiClient client, crypto::u128 deposit) {
  Result<payment::ResolvedPayment> resolved = payment::resolve_payment(client);
  if (!resolved.ok()) co_return std::move(resolved).error();
  co_return co_await ps::open(client.config->keyless_client, std::move(resolved).value(), deposit);
}

rt::Task<Result<ps::ChannelState>> mpp_top_up(RpcApiClient client, ps::ChannelState channel,
                                              crypto::u128 additional_deposit) {
  Result<payment::ResolvedPayment> resolved = payment::resolve_payment(client);
  if (!resolved.ok()) co_return std::move(resolved).error();
  co_return co_await ps::top_up(client.config->keyless_client, std::move(resolved).value(), std::move(channel),
                                additional_deposit);
}

rt::Task<Result<void>> mpp_close(RpcApiClient client, ps::ChannelState channel) {
  Result<payment::ResolvedPayment> resolved = payment::resolve_payment(client);
  if (!resolved.ok()) co_return std::move(resolved).error();
  co_return co_await ps::close(client.config->keyless_client, std::move(resolved).value(), std::move(channel));
}

rt::Task<Result<ps::ChannelStatus>> mpp_status(RpcApiClient client, ps::ChannelState channel) {
  Result<payment::ResolvedPayment> resolved = payment::resolve_payment(client);
  if (!resolved.ok()) co_return std::move(resolved).error();
  co_return co_await ps::status(client.config->keyless_client, std::move(resolved).value(), std::move(channel));
}

rt::Task<Result<json::Document>> mpp_session_call(RpcApiClient client, std::string method, std::string network,
                                               ps::ChannelState channel, crypto::u128 new_cumulative,
                                               std::optional<json::Value> params) {
  Result<payment::ResolvedPayment> resolved = payment::resolve_payment(client);
  if (!resolved.ok()) co_return std::move(resolved).error();
  co_return co_await ps::voucher_call(client.config->keyless_client, std::move(resolved).value(),
                                      std::move(method), std::move(network), std::move(channel), new_cumulative,
                                      std::move(params));
}

}  // namespace velmora::rpc
