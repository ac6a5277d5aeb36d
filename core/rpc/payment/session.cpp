/*
 * Helpers for MPP payment channels. A probe POSTs a fixed eth_chainId body to "/session/<pinned
 * route>" and expects a 402 whose WWW-Authenticate header carries "tempo"/"session" challenges.
 * parse_session_challenge keeps the first one for the configured chain, and the require_ and
 * challenge_ readers pull chain id, escrow contract and amounts from its decoded request.
 * build_credential wraps a caller-built payload with an echo of that challenge, and
 * post_session_credential sends it to the same route through send_paid. Channel state goes to and
 * from a JSON dictionary with amounts as decimal strings, so u128 values survive the round trip.
 */
#include "core/rpc/payment/session.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/json/writer.hpp"
#include "core/rpc/call.hpp"
#include "core/rpc/payment/paid_send.hpp"
#include "core/rpc/payment/challenge.hpp"
#include "core/rpc/payment/signer/text.hpp"

namespace velmora::rpc::payment::session {

namespace {

// Null for a missing value or for one that is not a non-negative integer fitting 64 bits.
const std::uint64_t* as_u64(const json::Value* v) { return v == nullptr ? nullptr : v->if_u64(); }

}  // namespace

// Built once on first use (the language makes this initialisation thread-safe) and returned by
// reference, so the probe and the credential post send identical text.
const std::string& chain_id_probe_body() {
  static const std::string body = request_body("eth_chainId", std::nullopt);
  return body;
}

json::Value channel_state_json(const ChannelState& c) {
  json::Value::Object o;
  o.emplace("channel_id", c.channel_id);
  o.emplace("token", c.token);
  o.emplace("payee", c.payee);
  o.emplace("salt", c.salt);
  o.emplace("authorized_signer", c.authorized_signer);
  o.emplace("escrow_contract", c.escrow_contract);
  // The amounts are written as strings because a u128 may exceed what a JSON integer can carry;
  // read_channel accepts these strings as well as small integers.
  o.emplace("deposit", crypto::format_u128(c.deposit));
  o.emplace("cumulative_spent", crypto::format_u128(c.cumulative_spent));
  o.emplace("per_call", crypto::format_u128(c.per_call));
  o.emplace("chain_id", json::Value(c.chain_id));
  return json::Value(std::move(o));
}

// The text is trimmed before parsing, and the error quotes the untrimmed input.
Result<u128> parse_base_units(std::string_view text, std::string_view name) {
  if (auto v = crypto::parse_u128_decimal(::velmora::payment::trim_unicode_whitespace(text))) return *v;
  return SdkError::config(std::string(name) + " must be a decimal base-unit amount as a string, got " +
                          ::velmora::payment::quoted_form(text));
}

namespace {

Result<std::string> channel_str(const json::Value& channel, std::string_view key) {
  const json::Value* v = channel.find(key);
  if (v != nullptr && v->is_string()) return *v->if_string();
  return SdkError::config("channel is missing " + std::string(key));
}

// A value that fits u64 is taken directly. One the u64 check did not take but that reads as a
// signed integer or a float is refused as negative or fractional. A string goes through
// parse_base_units, and anything else (null, bool, array, object) is reported with its JSON text.
Result<u128> channel_amount(const json::Value& channel, std::string_view key) {
  const json::Value* v = channel.find(key);
  if (v == nullptr) return SdkError::config("channel is missing " + std::string(key));
  if (const std::uint64_t* u = v->if_u64()) return u128(*u);
  if (v->if_i64() != nullptr || v->if_f64() != nullptr) {
    return SdkError::config("channel " + std::string(key) + " must be a non-negative integer");
  }
  if (const std::string* s = v->if_string()) return parse_base_units(*s, key);
  return SdkError::config("channel " + std::string(key) + " must be a decimal string or integer, got " +
                          json::to_text(*v));
}

}  // namespace

Result<ChannelState> read_channel(const json::Value& value) {
  if (!value.is_object()) return SdkError::config("channel must be a dict from mpp_open/mpp_top_up");
  ChannelState c;
  // These are parallel arrays: texts[i] is filled from text_keys[i], and the loop bounds 6 and 3
  // must match their lengths.
  std::string* texts[] = {&c.channel_id, &c.token, &c.payee, &c.salt, &c.authorized_signer, &c.escrow_contract};
  const char* text_keys[] = {"channel_id", "token", "payee", "salt", "authorized_signer", "escrow_contract"};
  for (std::size_t i = 0; i < 6; ++i) {
    Result<std::string> v = channel_str(value, text_keys[i]);
    if (!v.ok()) return std::move(v).error();
    *texts[i] = std::move(v).value();
  }
  u128* amounts[] = {&c.deposit, &c.cumulative_spent, &c.per_call};
  const char* amount_keys[] = {"deposit", "cumulative_spent", "per_call"};
  for (std::size_t i = 0; i < 3; ++i) {
    Result<u128> v = channel_amount(value, amount_keys[i]);
    if (!v.ok()) return std::move(v).error();
    *amounts[i] = v.value();
  }
  // Unlike the amounts, chain_id must be a JSON integer; a decimal string is refused.
  const std::uint64_t* chain = as_u64(value.find("chain_id"));
  if (chain == nullptr) return SdkError::config("channel is missing chain_id");
  c.chain_id = *chain;
  return c;
}

std::string session_base(const ResolvedPayment& payment, std::string_view name) {
  std::string url = gateway_base(payment, kDefaultMppGatewayBase);
  url.append("/session/").append(name);
  return url;
}

rt::Task<Result<SessionChallenge>> probe_session_challenge(std::shared_ptr<http::HttpClient> client,
                                                           const ResolvedPayment& payment) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = session_base(payment, kPinnedRoute);
  request.body = chain_id_probe_body();
  request.status_first = true;  // the body is never looked at
  Result<http::HttpResponse> sent = co_await client->send(std::move(request));
  if (!sent.ok()) co_return std::move(sent).error();
  const http::HttpResponse& response = sent.value();
  // A 404 is reported apart from other non-402 statuses because it means the pinned route itself
  // is not served.
  if (response.status == 404) {
    co_return SdkError::payment_unsupported(
        "the gateway does not serve the channel-lifecycle route (/session/" + std::string(kPinnedRoute) +
        " returned 404); the SDK's pinned route network needs updating to one the gateway lists");
  }
  if (response.status != 402) {
    co_return SdkError::payment_unsupported("the session endpoint did not return a 402 challenge (status " +
                                            std::to_string(response.status) + ")");
  }
  // A missing header, or one printable_header does not return, ends the probe as unsupported.
  std::optional<std::string> header = printable_header(response, "www-authenticate");
  if (!header) co_return SdkError::payment_unsupported("session 402 without a WWW-Authenticate header");
  Result<std::uint64_t> chain = caip2_or_bare_chain_id(payment.pay_network);
  if (!chain.ok()) co_return std::move(chain).error();
  co_return parse_session_challenge(*header, chain.value());
}

Result<SessionChallenge> parse_session_challenge(std::string_view header, std::uint64_t chain) {
  std::vector<std::string> offered;
  for (const std::string& text : split_payment_challenges(header)) {
    // Method and intent must match exactly, including case; other challenges are skipped without a
    // note.
    if (extract_quoted(text, "method") != std::optional<std::string>("tempo")) continue;
    if (extract_quoted(text, "intent") != std::optional<std::string>("session")) continue;
    SessionChallenge c;
    c.request = extract_quoted(text, "request").value_or("");
    Result<json::Value> decoded = decode_b64url_json(c.request);
    // An undecodable request on a tempo/session challenge fails the whole parse instead of moving
    // on to the next challenge.
    if (!decoded.ok()) return SdkError::payment_unsupported("session challenge has an undecodable request");
    c.request_json = std::move(decoded).value();
    c.id = extract_quoted(text, "id").value_or("");
    c.realm = extract_quoted(text, "realm").value_or("");
    c.description = extract_quoted(text, "description").value_or("");
    c.expires = extract_quoted(text, "expires").value_or("");
    // The first challenge on the wanted chain is returned. For example, wanting chain 5 when only
    // chain 1 is offered gives "no tempo/session challenge for eip155:5 (offered: eip155:1)".
    Result<std::uint64_t> got = challenge_chain_id(c);
    if (got.ok()) {
      if (got.value() == chain) return c;
      offered.push_back("eip155:" + std::to_string(got.value()));
    } else {
      offered.emplace_back("a challenge with no chainId");
    }
  }
  if (offered.empty()) return SdkError::payment_unsupported("no tempo/session challenge offered");
  std::string list;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (i != 0) list += ", ";
    list += offered[i];
  }
  return SdkError::payment_unsupported("no tempo/session challenge for eip155:" + std::to_string(chain) +
                                       " (offered: " + list + ")");
}

Result<std::uint64_t> challenge_chain_id(const SessionChallenge& challenge) {
  // The nested chain id takes precedence; the top-level "chainId" is consulted only when the
  // nested one is absent or not a u64.
  if (const std::uint64_t* v = as_u64(challenge.request_json.pointer("/methodDetails/chainId"))) return *v;
  if (const std::uint64_t* v = as_u64(challenge.request_json.find("chainId"))) return *v;
  return SdkError::config("session challenge missing chainId");
}

Result<std::string> challenge_escrow_contract(const SessionChallenge& challenge) {
  const json::Value* v = challenge.request_json.pointer("/methodDetails/escrowContract");
  if (v != nullptr && v->is_string()) return *v->if_string();
  return SdkError::payment_unsupported("the session challenge named no escrowContract");
}

Result<std::string> require_str(const json::Value& value, std::string_view key) {
  const json::Value* v = value.find(key);
  if (v != nullptr && v->is_string()) return *v->if_string();
  return SdkError::config("session challenge missing " + std::string(key));
}

// Unlike parse_base_units, nothing is trimmed here, so surrounding white space is refused.
Result<u128> parse_u128(std::string_view text) {
  if (std::optional<u128> v = crypto::parse_u128_decimal(text)) return *v;
  return SdkError::config("expected an integer base-unit amount, got " + ::velmora::payment::quoted_form(text));
}

Result<u128> require_amount(const json::Value& value) {
  Result<std::string> text = require_str(value, "amount");
  if (!text.ok()) return std::move(text).error();
  return parse_u128(text.value());
}

// For example, with now = 1000, an expiry of 1100 gives 1025, and an expiry of 1010 gives 1010.
Result<std::uint64_t> session_valid_before_at(const SessionChallenge& challenge, std::uint64_t now) {
  std::optional<std::uint64_t> expiry = parse_iso_unix(challenge.expires);
  if (!expiry) {
    return SdkError::config("MPP session challenge has an unparseable `expires` value: " + challenge.expires);
  }
  constexpr std::uint64_t kWindow = 25;
  // now + 25 cannot pass the expiry's range in a way that matters: a clock
  // that close to 2^64 simply keeps the expiry.
  std::uint64_t limit = now > UINT64_MAX - kWindow ? UINT64_MAX : now + kWindow;
  return std::min(*expiry, limit);
}

Result<std::uint64_t> session_valid_before(const SessionChallenge& challenge) {
  return session_valid_before_at(challenge, now_unix());
}

// The method is always "tempo", while intent comes from the challenge, which defaults to
// "session".
Result<std::string> build_credential(const SessionChallenge& challenge, std::string_view address,
                                     std::uint64_t chain, const json::Value& payload) {
  return mpp_credential({.id = challenge.id,
                         .realm = challenge.realm,
                         .method = "tempo",
                         .intent = challenge.intent,
                         .description = challenge.description,
                         .expires = challenge.expires,
                         .request = challenge.request},
                        payload, chain, address);
}

// The chain id is read from the challenge rather than from the configuration. For a challenge from
// probe_session_challenge, the two already agree.
rt::Task<Result<http::HttpResponse>> post_session_credential(std::shared_ptr<http::HttpClient> client,
                                                             const ResolvedPayment& payment,
                                                             const SessionChallenge& challenge,
                                                             std::string address, json::Value payload,
                                                             std::optional<PaidOutcome> escrow) {
  Result<std::uint64_t> chain = challenge_chain_id(challenge);
  if (!chain.ok()) co_return std::move(chain).error();
  Result<std::string> credential = build_credential(challenge, address, chain.value(), payload);
  if (!credential.ok()) co_return std::move(credential).error();
  http::HttpRequest request;
  request.method = "POST";
  request.url = session_base(payment, kPinnedRoute);
  request.headers.emplace_back("authorization",
                               PaymentHeader::mpp(std::move(credential).value()).header_value());
  // The body is the same fixed eth_chainId request as the probe's.
  request.body = chain_id_probe_body();
  request.status_first = true;
  // Named, not a temporary of the co_await expression: GCC 12 destroys such
  // temporaries twice.
  PaidOutcome outcome = escrow ? *escrow : PaidOutcome{};
  Result<http::HttpResponse> sent = co_await send_paid(client, std::move(request), std::move(outcome));
  if (!sent.ok()) co_return std::move(sent).error();
  http::HttpResponse response = std::move(sent).value();
  // A 2xx response is handed back with its body unread; the caller decides what to do with it.
  if (response.status >= 200 && response.status <= 299) co_return response;
  // With an escrow transaction in the payload, the gateway may broadcast it whatever it answers,
  // so any non-2xx status is reported as an unknown outcome.
  if (escrow) co_return escrow->indeterminate("the gateway answered status " + std::to_string(response.status));
  // A body lost after the head leaves the Api error with empty text.
  std::string text = response.body_error ? std::string() : response.text();
  co_return SdkError::api(response.status, std::move(text));
}

}  // namespace velmora::rpc::payment::session
