/*
 * Turns a 402's WWW-Authenticate value into an MPP Authorization header. It parses the Payment
 * challenges and takes the first "tempo" one whose decoded request names the configured pay
 * network's chain id. It then checks that the request's currency is the configured asset and its
 * amount is within max_amount, and bounds the charge's lifetime to the challenge expiry or 25
 * seconds from now, whichever is sooner. Only then is the signer asked for a signed Tempo
 * transaction and the payer address, which build_mpp_credential wraps with an echo of the chosen
 * challenge. authorize_mpp reads the wall clock; authorize_mpp_at takes the clock reading from its
 * caller.
 */
#include "core/rpc/payment/mpp.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/crypto/codec.hpp"
#include "core/crypto/u128.hpp"
#include "core/text.hpp"

namespace velmora::rpc::payment {

namespace {

// Null when the key is absent or its value is not a JSON string, so a numeric member reads as
// missing.
const std::string* member_str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m == nullptr ? nullptr : m->if_string();
}

// How long a signed charge stays valid at most, whatever the challenge allows.
constexpr std::uint64_t kChargeWindowSecs = 25;

}  // namespace

// Every parameter absent from a challenge becomes an empty string; only a challenge with an empty
// method is dropped.
std::vector<MppChallenge> parse_mpp_challenges(std::string_view header_value) {
  std::vector<MppChallenge> out;
  for (const std::string& text : split_payment_challenges(header_value)) {
    auto param = [&](std::string_view name) { return extract_quoted(text, name).value_or(std::string()); };
    MppChallenge c;
    c.method = param("method");
    if (c.method.empty()) continue;
    c.id = param("id");
    c.realm = param("realm");
    c.intent = param("intent");
    c.description = param("description");
    c.expires = param("expires");
    c.request = param("request");
    out.push_back(std::move(c));
  }
  return out;
}

Result<PaymentHeader> authorize_mpp(const ResolvedPayment& resolved, std::string_view www_authenticate) {
  return authorize_mpp_at(resolved, www_authenticate, now_unix());
}

Result<PaymentHeader> authorize_mpp_at(const ResolvedPayment& resolved, std::string_view www_authenticate,
                                       std::uint64_t now) {
  const std::vector<MppChallenge> challenges = parse_mpp_challenges(www_authenticate);
  // The chain id comes from the configured network, so a malformed network fails here before any
  // challenge is examined.
  auto wanted = caip2_or_bare_chain_id(resolved.pay_network);
  if (!wanted) return std::move(wanted).error();

  std::vector<std::string> notes;
  const MppChallenge* chosen = nullptr;
  json::Value request;
  // The first acceptable challenge wins. Each rejected one adds a note for the error message, e.g.
  // "MPP challenges: [method=card, tempo chainId=Some(1)]". A tempo challenge whose request does
  // not decode is skipped without a note.
  for (const MppChallenge& c : challenges) {
    if (c.method != "tempo") {
      notes.push_back("method=" + c.method);
      continue;
    }
    auto decoded = decode_b64url_json(c.request);
    if (!decoded) continue;
    const json::Value* chain = decoded->pointer("/methodDetails/chainId");
    const std::uint64_t* chain_id = chain == nullptr ? nullptr : chain->if_u64();
    if (chain_id == nullptr || *chain_id != *wanted) {
      notes.push_back(std::string("tempo chainId=") +
                      (chain_id == nullptr ? std::string("None") : "Some(" + std::to_string(*chain_id) + ")"));
      continue;
    }
    chosen = &c;
    // chosen points into `challenges`, which lives until the function returns, so the pointer
    // stays valid through the credential build.
    request = std::move(decoded).value();
    break;
  }
  if (chosen == nullptr) {
    std::string detail = "MPP challenges: [";
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (i != 0) detail += ", ";
      detail += notes[i];
    }
    detail += "]";
    return SdkError::payment_unsupported(std::move(detail));
  }

  const std::string* recipient = member_str(request, "recipient");
  if (recipient == nullptr) return SdkError::config("MPP request missing recipient");
  const std::string* currency = member_str(request, "currency");
  if (currency == nullptr) return SdkError::config("MPP request missing currency");
  const std::string* amount_text = member_str(request, "amount");
  // The amount must be a decimal string; a JSON number fails member_str and is reported as
  // missing/invalid.
  const auto amount = amount_text == nullptr ? std::nullopt : crypto::parse_u128_decimal(*amount_text);
  if (!amount) return SdkError::config("MPP request missing/invalid amount");
  // Only the configured asset is ever paid.
  if (!ascii_iequals(*currency, resolved.asset)) {
    return SdkError::payment_unsupported("MPP currency " + *currency + " is not the configured asset " +
                                         resolved.asset);
  }
  if (*amount > resolved.max_amount) {
    return SdkError::payment_unsupported("MPP amount " + crypto::format_u128(*amount) + " exceeds max_amount " +
                                         crypto::format_u128(resolved.max_amount));
  }

  // The expiry is parsed before signing, so a challenge with a bad timestamp never produces a
  // signature.
  const auto expires = parse_iso_unix(chosen->expires);
  if (!expires) {
    return SdkError::config("MPP challenge has an unparseable `expires` value: " + chosen->expires);
  }
  std::uint64_t window_end = 0;
  // If now + 25 would overflow, the window end falls back to the expiry itself. For example, with
  // now = 1000, an expiry of 1010 gives valid_before 1010, and an expiry of 2000 gives 1025.
  if (__builtin_add_overflow(now, kChargeWindowSecs, &window_end)) window_end = *expires;
  const std::uint64_t valid_before = std::min(*expires, window_end);

  velmora::payment::TempoChargeRequest charge;
  charge.amount = *amount;
  charge.recipient = *recipient;
  charge.currency = *currency;
  charge.challenge_id = chosen->id;
  charge.realm = chosen->realm;
  charge.chain_id = *wanted;
  charge.valid_before = valid_before;
  // Signing comes after every check, so nothing is signed for a refused currency, amount or
  // expiry.
  auto signed_tx = resolved.signer.sign_tempo_tx(charge);
  if (!signed_tx) return std::move(signed_tx).error();
  auto payer = resolved.signer.address();
  if (!payer) return std::move(payer).error();

  auto credential = build_mpp_credential(*chosen, signed_tx.value(), *wanted, payer.value());
  if (!credential) return std::move(credential).error();
  return PaymentHeader::mpp(std::move(credential).value());
}

// The payload is {signature: 0x-prefixed hex of the signed transaction, type: "transaction"}. The
// seven challenge fields are echoed unchanged, including the raw base64url request text.
Result<std::string> build_mpp_credential(const MppChallenge& challenge,
                                         std::span<const std::uint8_t> signed_tx,
                                         std::uint64_t chain_id, std::string_view payer_address) {
  json::Value::Object payload;
  payload.emplace("signature", crypto::hex_prefixed(signed_tx));
  payload.emplace("type", "transaction");
  return mpp_credential({.id = challenge.id,
                         .realm = challenge.realm,
                         .method = challenge.method,
                         .intent = challenge.intent,
                         .description = challenge.description,
                         .expires = challenge.expires,
                         .request = challenge.request},
                        json::Value(std::move(payload)), chain_id, payer_address);
}

}  // namespace velmora::rpc::payment
