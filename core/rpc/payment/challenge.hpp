// Small functions shared by the payment roads: reading Payment challenges
// from a WWW-Authenticate header, the MPP credential that answers one,
// base64url JSON, expiry times and chain ids, the two base64 encoders, random
// nonces, the clock, the credential header an authoriser returns, the
// gateway's readable headers and the settlement receipt of a paid call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/codec.hpp"
#include "core/crypto/random.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"

namespace velmora::rpc::payment {

// The credential an authoriser produced and the header that carries it.
struct PaymentHeader {
  enum class Kind : std::uint8_t { X402, Mpp };
  Kind kind = Kind::X402;
  std::string credential;

  static PaymentHeader x402(std::string credential) { return {Kind::X402, std::move(credential)}; }
  static PaymentHeader mpp(std::string credential) { return {Kind::Mpp, std::move(credential)}; }

  // "PAYMENT-SIGNATURE" (X402) or "Authorization" (Mpp).
  std::string_view header_name() const;
  // X402: the credential; Mpp: "Payment " followed by the credential.
  std::string header_value() const;
};

// Settlement receipt of a paid call (the payment-receipt response header).
struct PaymentReceipt {
  std::string method;
  std::string status;
  std::string timestamp;  // empty when absent or not a string
  std::string reference;  // empty when absent or not a string
};

// base64url JSON object with string members method and status; nothing for
// anything else. Never fails.
std::optional<PaymentReceipt> parse_receipt(std::string_view header_value);

// The text after each "Payment " of a WWW-Authenticate value, challenges
// being separated by ", Payment ". Text before the first one is ignored.
std::vector<std::string> split_payment_challenges(std::string_view header_value);

// The value of name="..." in a challenge text (plain substring search, no
// escapes); nothing when absent or unterminated.
std::optional<std::string> extract_quoted(std::string_view challenge, std::string_view name);

// The auth-params of a Payment challenge that its credential echoes back.
struct EchoedChallenge {
  std::string_view id;
  std::string_view realm;
  std::string_view method;
  std::string_view intent;
  std::string_view description;
  std::string_view expires;
  std::string_view request;  // base64url JSON, as received
};

// An MPP credential: base64url (no padding) of the compact, key-sorted object
// {challenge, payload, source}, the challenge echoed and the payer named as
// "did:pkh:eip155:<chain id>:<address>".
std::string mpp_credential(const EchoedChallenge& challenge, json::Value payload, std::uint64_t chain_id,
                           std::string_view payer_address);

// Value of the first `lower_name` header when every byte is a tab or
// printable ASCII; nothing otherwise.
std::optional<std::string> printable_header(const http::HttpResponse& response, std::string_view lower_name);

// base64url (padding optional) or padded standard base64 of one JSON value.
// Config "invalid base64url payload" when neither alphabet decodes; Decode
// when the bytes are not one JSON value.
Result<json::Value> decode_b64url_json(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS..." read from fixed positions as UTC (anything from
// byte 19 on is ignored); nothing when unreadable or before the epoch.
std::optional<std::uint64_t> parse_iso_unix(std::string_view text);

// "eip155:<id>" or a bare decimal chain id.
Result<std::uint64_t> caip2_or_bare_chain_id(std::string_view pay_network);

using crypto::base64_std;
using crypto::base64_url_nopad;
using crypto::random_memo_nonce;
using crypto::random_nonce;

// Whole seconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_unix();

}  // namespace velmora::rpc::payment
