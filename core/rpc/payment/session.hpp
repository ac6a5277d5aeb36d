// The MPP payment-channel protocol ("tempo" method, "session" intent): the
// session route, the challenge probe, the readers of a challenge's request,
// the credential text and its post, and the channel state that the caller
// keeps between operations. Nothing here holds state: every function works
// on its arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/u128.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/rpc/payment/config.hpp"
#include "core/rpc/payment/paid_send.hpp"
#include "core/runtime/task.hpp"

namespace velmora::rpc::payment::session {

using crypto::u128;

// The route name that the probe and the credential post always use.
inline constexpr std::string_view kPinnedRoute = "tempo-testnet";

// One "tempo"/"session" challenge as the gateway sent it. Absent auth-params
// are empty texts; `request` keeps the raw base64url text.
struct SessionChallenge {
  std::string id;
  std::string realm;
  std::string intent = "session";
  std::string description;
  std::string expires;
  std::string request;
  json::Value request_json;
};

// A payment channel as the caller persists it between operations.
struct ChannelState {
  std::string channel_id;
  std::string token;
  std::string payee;
  std::string salt;
  std::string authorized_signer;
  std::string escrow_contract;
  u128 deposit = 0;
  u128 cumulative_spent = 0;
  u128 per_call = 0;
  std::uint64_t chain_id = 0;
};

// The ten members of the channel dictionary (amounts as decimal strings,
// chain_id as an integer).
json::Value channel_state_json(const ChannelState& channel);
// Reads a channel back from its dictionary (every member required, others
// ignored); Config errors naming the member.
Result<ChannelState> read_channel(const json::Value& value);
// An amount argument: Unicode white space trimmed, then one optional "+"
// and ASCII digits up to 2^128 - 1. The message names `name`.
Result<u128> parse_base_units(std::string_view text, std::string_view name);

// "{gateway}/session/{name}"; `name` is one path segment already encoded.
std::string session_base(const ResolvedPayment& payment, std::string_view name);

// POSTs the fixed eth_chainId body to the pinned route and reads the 402
// challenge for the chain of the configured pay network.
rt::Task<Result<SessionChallenge>> probe_session_challenge(std::shared_ptr<http::HttpClient> client,
                                                           const ResolvedPayment& payment);

// The first "tempo"/"session" challenge of the header for `chain`.
Result<SessionChallenge> parse_session_challenge(std::string_view header, std::uint64_t chain);

// "/methodDetails/chainId", else the top-level "chainId" (non-negative
// integers that fit 64 bits only).
Result<std::uint64_t> challenge_chain_id(const SessionChallenge& challenge);
// "/methodDetails/escrowContract" as a string.
Result<std::string> challenge_escrow_contract(const SessionChallenge& challenge);
// The string member `key` of an object.
Result<std::string> require_str(const json::Value& value, std::string_view key);
// One optional "+", then ASCII digits, at most 2^128 - 1; nothing trimmed.
Result<u128> parse_u128(std::string_view text);
// require_str(value, "amount"), then parse_u128.
Result<u128> require_amount(const json::Value& value);
// min(expires, now + 25) in Unix seconds.
Result<std::uint64_t> session_valid_before(const SessionChallenge& challenge);
Result<std::uint64_t> session_valid_before_at(const SessionChallenge& challenge, std::uint64_t now);

// The credential text: base64url (no padding) of the compact, key-sorted
// object {challenge, payload, source}.
Result<std::string> build_credential(const SessionChallenge& challenge, std::string_view address,
                                     std::uint64_t chain, const json::Value& payload);

// POSTs the credential with the fixed eth_chainId body to the pinned route,
// once (send_paid). A 2xx response is returned with its body unread; another
// status is Api. The credential may have been accepted once the request left:
// a send failure other than a refused connection, or a 3xx answer, is
// PaymentIndeterminate. When `escrow` is given (the payload carries a signed
// escrow transaction, which the gateway may broadcast whatever it answers),
// every outcome other than 2xx is PaymentIndeterminate reporting `escrow`.
rt::Task<Result<http::HttpResponse>> post_session_credential(std::shared_ptr<http::HttpClient> client,
                                                             const ResolvedPayment& payment,
                                                             const SessionChallenge& challenge,
                                                             std::string address, json::Value payload,
                                                             std::optional<PaidOutcome> escrow);

// The fixed JSON-RPC body of the probe and of the credential post.
const std::string& chain_id_probe_body();

}  // namespace velmora::rpc::payment::session
