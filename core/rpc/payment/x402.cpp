/*
 * Answers an x402 challenge by parsing its body, picking the cheapest offer on the configured
 * network and asset within max_amount, and signing it through the path of the resolved signer's
 * kind. EVM signers produce an EIP-712 TransferWithAuthorization signature, Solana signers go to
 * authorize_x402_svm, and Tempo signers are refused. When nothing is chosen, the error lists the
 * menu and why same-market offers were skipped, naming the cheapest over-ceiling amount when there
 * is one. Each credential is the canonical JSON of the accepted offer, payload and version, base64
 * encoded.
 */
#include "core/rpc/payment/x402.hpp"

#include <limits>
#include <utility>

#include "core/crypto/codec.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/rpc/payment/signer/text.hpp"
#include "core/rpc/payment/svm_pay.hpp"
#include "core/text.hpp"

namespace velmora::rpc::payment {

namespace {

using velmora::payment::quoted_form;

// The extra.name value that marks an offer as a nanopayment, which selection skips.
constexpr std::string_view kNanopaymentName = "GatewayWalletBatched";

const std::string* member_str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m == nullptr ? nullptr : m->if_string();
}

const std::string* extra_str(const json::Value& offer, std::string_view key) {
  const json::Value* extra = offer.find("extra");
  return extra == nullptr ? nullptr : member_str(*extra, key);
}

std::string_view str_or_empty(const std::string* s) {
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

// Nullopt when the amount is missing, not a string, or not a u128 decimal.
std::optional<u128> offer_amount(const json::Value& offer) {
  const std::string* text = member_str(offer, "amount");
  if (text == nullptr) return std::nullopt;
  return crypto::parse_u128_decimal(*text);
}

// Steps shared by the selection and the over-ceiling search: the offer is on
// the configured network and asset and is not a nanopayment offer.
enum class Screen : std::uint8_t { OtherMarket, Nanopayment, Candidate };

// Network must match exactly and asset only up to ASCII case; a missing member compares as an
// empty string.
Screen screen(const ResolvedPayment& resolved, const json::Value& offer) {
  if (str_or_empty(member_str(offer, "network")) != resolved.pay_network) return Screen::OtherMarket;
  if (!ascii_iequals(str_or_empty(member_str(offer, "asset")), resolved.asset)) return Screen::OtherMarket;
  const std::string* name = extra_str(offer, "name");
  if (name != nullptr && *name == kNanopaymentName) return Screen::Nanopayment;
  return Screen::Candidate;
}

// Label "network/asset" for skip notes; missing members print as empty.
std::string market_of(const json::Value& offer) {
  std::string out(str_or_empty(member_str(offer, "network")));
  out += '/';
  out += str_or_empty(member_str(offer, "asset"));
  return out;
}

// Callback of read_record: i is the index into the FieldSpec table, 0 for x402Version and anything
// else for accepts. The version is read as u64 and then range-checked, so 4294967296 fails with a
// u32 message instead of wrapping.
bool read_body_field(void* ctx, json::Reader& r, std::size_t i) {
  auto& body = *static_cast<X402Body*>(ctx);
  if (i == 0) {
    std::uint64_t version = 0;
    if (!r.read_u64(version)) return false;
    if (version > std::numeric_limits<std::uint32_t>::max()) {
      r.fail_custom("invalid value: integer `" + std::to_string(version) + "`, expected u32");
      return false;
    }
    body.x402Version = static_cast<std::uint32_t>(version);
    return true;
  }
  return read(r, body.accepts);
}

}  // namespace

bool read(json::Reader& r, X402Body& body) {
  static const json::FieldSpec fields[] = {
      {"x402Version", json::Presence::Required},
      {"accepts", json::Presence::Required},
  };
  // The count 2 must stay equal to the size of fields.
  return r.read_record("struct X402Body", fields, 2, &read_body_field, nullptr, &body);
}

Result<X402Body> read_x402_body(std::string_view text) {
  X402Body body;
  // Any read failure, including a missing field or an out-of-range version, becomes
  // payment_unsupported.
  if (auto err = json::from_text(text, body)) {
    return SdkError::payment_unsupported("an unparseable x402 challenge (invalid JSON: " + err->display() +
                                         ")");
  }
  return body;
}

std::optional<json::Value> select_x402_entry(const ResolvedPayment& resolved,
                                             const json::Value::Array& offers,
                                             std::vector<std::string>& skip_notes) {
  // chosen points into offers, which outlives the loop; the offer is copied only on return.
  const json::Value* chosen = nullptr;
  u128 chosen_amount = 0;
  for (const json::Value& offer : offers) {
    const Screen s = screen(resolved, offer);
    if (s == Screen::OtherMarket) continue;
    if (s == Screen::Nanopayment) {
      skip_notes.push_back(market_of(offer) + ": " + std::string(kNanopaymentName) + " (nanopayment)");
      continue;
    }
    const auto amount = offer_amount(offer);
    if (!amount) {
      skip_notes.push_back(market_of(offer) + ": amount " +
                           quoted_form(str_or_empty(member_str(offer, "amount"))) + " is not an integer");
      continue;
    }
    if (*amount > resolved.max_amount) {
      skip_notes.push_back(market_of(offer) + ": amount " + crypto::format_u128(*amount) +
                           " exceeds max_amount " + crypto::format_u128(resolved.max_amount));
      continue;
    }
    // Strict less-than keeps the first of equal offers; amounts 5, 3, 3 choose the second offer.
    if (chosen == nullptr || *amount < chosen_amount) {
      chosen = &offer;
      chosen_amount = *amount;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  return *chosen;
}

// Same screen as selection, but only Candidates with a valid amount above max_amount count; the
// smallest such amount is returned.
std::optional<u128> cheapest_over_ceiling(const ResolvedPayment& resolved,
                                          const json::Value::Array& offers) {
  std::optional<u128> cheapest;
  for (const json::Value& offer : offers) {
    if (screen(resolved, offer) != Screen::Candidate) continue;
    const auto amount = offer_amount(offer);
    if (!amount || *amount <= resolved.max_amount) continue;
    if (!cheapest || *amount < *cheapest) cheapest = *amount;
  }
  return cheapest;
}

std::string describe_offered(const json::Value::Array& offers,
                             const std::vector<std::string>& skip_notes) {
  std::string menu;
  for (const json::Value& offer : offers) {
    const std::string* network = member_str(offer, "network");
    const std::string* asset = member_str(offer, "asset");
    // Offers lacking a string network or asset are left out of the menu, though screen compares
    // them as empty strings.
    if (network == nullptr || asset == nullptr) continue;
    if (!menu.empty()) menu += ", ";
    menu += *network;
    menu += '/';
    menu += *asset;
  }
  // For two offers and one note the result reads "[a/x, b/y]; skipped: [note]"; with no notes only
  // the bracketed menu.
  std::string out = "[" + menu + "]";
  if (skip_notes.empty()) return out;
  out += "; skipped: [";
  for (std::size_t i = 0; i < skip_notes.size(); ++i) {
    if (i != 0) out += ", ";
    out += skip_notes[i];
  }
  out += "]";
  return out;
}

rt::Task<Result<PaymentHeader>> authorize_x402(std::shared_ptr<http::HttpClient> client,
                                               ResolvedPayment resolved, std::string body) {
  auto parsed = read_x402_body(body);
  if (!parsed) co_return std::move(parsed).error();
  X402Body challenge = std::move(parsed).value();

  std::vector<std::string> notes;
  auto chosen = select_x402_entry(resolved, challenge.accepts, notes);
  // The menu and the ceiling search are built only when selection finds nothing.
  if (chosen) {
    auto credential = co_await authorize_x402_selected(std::move(client), std::move(resolved),
                                                       challenge.x402Version, std::move(*chosen));
    if (!credential) co_return std::move(credential).error();
    co_return PaymentHeader::x402(std::move(credential).value());
  }
  const std::string menu = describe_offered(challenge.accepts, notes);
  if (auto cheapest = cheapest_over_ceiling(resolved, challenge.accepts)) {
    co_return SdkError::payment_unsupported(
        "every offer for " + resolved.pay_network + "/" + resolved.asset + " is above max_amount " +
        crypto::format_u128(resolved.max_amount) + "; the cheapest is " + crypto::format_u128(*cheapest) +
        " base units \xE2\x80\x94 raise max_amount to at least that. Full menu: " + menu);
  }
  co_return SdkError::payment_unsupported(menu);
}

rt::Task<Result<std::string>> authorize_x402_selected(std::shared_ptr<http::HttpClient> client,
                                                      ResolvedPayment resolved,
                                                      std::uint32_t x402_version, json::Value offer) {
  // An Evm or Svm signer returns from its case; a Tempo signer breaks out to the error below.
  switch (resolved.signer.kind()) {
    case SignerKind::Evm:
      co_return authorize_x402_evm(resolved, x402_version, offer);
    case SignerKind::Svm:
      co_return co_await authorize_x402_svm(std::move(client), std::move(resolved), x402_version,
                                            std::move(offer));
    case SignerKind::Tempo:
      break;
  }
  co_return SdkError::payment_unsupported("a Tempo signer cannot pay an x402 challenge (use the MPP scheme)");
}

Result<std::string> authorize_x402_evm(const ResolvedPayment& resolved, std::uint32_t x402_version,
                                       const json::Value& offer) {
  // Supplies the current clock and a random 32-byte nonce; authorize_x402_evm_at takes them as
  // arguments so the result can be reproduced.
  return authorize_x402_evm_at(resolved, x402_version, offer, now_unix(), random_nonce());
}

Result<std::string> authorize_x402_evm_at(const ResolvedPayment& resolved, std::uint32_t x402_version,
                                          const json::Value& offer, std::uint64_t now,
                                          const std::array<std::uint8_t, 32>& nonce) {
  static constexpr std::string_view kEip155 = "eip155:";
  std::optional<std::uint64_t> chain_id;
  // The chain id is the decimal after "eip155:", so "eip155:8453" gives 8453; another prefix or a
  // non-numeric tail leaves chain_id empty.
  if (resolved.pay_network.size() >= kEip155.size() &&
      std::string_view(resolved.pay_network).substr(0, kEip155.size()) == kEip155) {
    chain_id = crypto::parse_u64_decimal(std::string_view(resolved.pay_network).substr(kEip155.size()));
  }
  if (!chain_id) {
    return SdkError::config("pay_network must be an eip155 CAIP-2 id for x402/EVM, got " +
                            quoted_form(resolved.pay_network));
  }
  const std::string* name = extra_str(offer, "name");
  if (name == nullptr) return SdkError::config("x402 EVM entry missing extra.name");
  const std::string* version = extra_str(offer, "version");
  if (version == nullptr) return SdkError::config("x402 EVM entry missing extra.version");
  const std::string* pay_to = member_str(offer, "payTo");
  if (pay_to == nullptr) return SdkError::config("x402 entry missing payTo");
  const auto amount = offer_amount(offer);
  if (!amount) return SdkError::config("x402 entry missing/invalid amount");

  // 60 seconds when maxTimeoutSeconds is missing or not an unsigned integer.
  std::uint64_t timeout = 60;
  if (const json::Value* t = offer.find("maxTimeoutSeconds"); t != nullptr && t->if_u64() != nullptr) {
    timeout = *t->if_u64();
  }

  auto from = resolved.signer.address();
  if (!from) return std::move(from).error();

  // The window end is checked: an offer whose timeout would run past the
  // 64-bit clock is refused rather than signed with a wrapped window.
  std::uint64_t valid_before = 0;
  // With now 1000 and timeout 60, validBefore is 1060.
  if (__builtin_add_overflow(now, timeout, &valid_before)) {
    return SdkError::config("x402 entry maxTimeoutSeconds is out of range");
  }

  velmora::payment::Eip712Domain domain;
  domain.name = *name;
  domain.version = *version;
  domain.chainId = *chain_id;
  // The configured asset address serves as the domain's verifying contract.
  domain.verifyingContract = resolved.asset;

  velmora::payment::TransferWithAuthorization auth;
  auth.from = from.value();
  auth.to = *pay_to;
  auth.value = *amount;
  // validAfter is always 0 and must match the "0" written into the authorization below.
  auth.validAfter = 0;
  auth.validBefore = valid_before;
  auth.nonce = nonce;

  auto signature = resolved.signer.sign_eip712(domain, auth);
  if (!signature) return std::move(signature).error();

  json::Value::Object authorization;
  authorization.emplace("from", from.value());
  authorization.emplace("nonce", crypto::hex_prefixed(nonce));
  authorization.emplace("to", *pay_to);
  authorization.emplace("validAfter", "0");
  // Numbers go into the payload as decimal strings, the amount through format_u128.
  authorization.emplace("validBefore", std::to_string(valid_before));
  authorization.emplace("value", crypto::format_u128(*amount));
  json::Value::Object payload;
  payload.emplace("authorization", std::move(authorization));
  payload.emplace("signature", crypto::hex_prefixed(signature.value()));
  return x402_credential_text(offer, json::Value(std::move(payload)), x402_version);
}

std::string enrich_rejection(const ResolvedPayment& resolved, std::string_view body) {
  std::string text(body);
  json::Value value;
  // from_text returns an error only on failure, so only body text that parses to a JSON object is
  // searched for error and message.
  if (!json::from_text(body, value) && value.is_object()) {
    const std::string* error = member_str(value, "error");
    const std::string* message = member_str(value, "message");
    if (error != nullptr && message != nullptr) {
      // Equal texts appear once; otherwise the result is "error: message".
      text = *error == *message ? *message : *error + ": " + *message;
    } else if (error != nullptr) {
      text = *error;
    } else if (message != nullptr) {
      text = *message;
    }
    // Empty strings from the body fall back to the raw body text.
    if (text.empty()) text = std::string(body);
  }
  // The clock hint is added for every Tempo signer, whether or not the body was JSON.
  if (resolved.signer.kind() == SignerKind::Tempo) {
    text += " (if this persists, check the system clock \xE2\x80\x94 Tempo payment windows are ~25s)";
  }
  return text;
}

std::string x402_credential_text(const json::Value& offer, json::Value payload,
                                 std::uint32_t x402_version) {
  json::Value::Object credential;
  // The offer is written back unchanged as the accepted entry.
  credential.emplace("accepted", offer);
  credential.emplace("payload", std::move(payload));
  credential.emplace("x402Version", x402_version);
  // Canonical serialization, then standard base64 of its bytes.
  const std::string text = json::to_canonical(json::Value(std::move(credential)));
  return base64_std(crypto::as_bytes(text));
}

}  // namespace velmora::rpc::payment
