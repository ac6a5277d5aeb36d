/*
 * Implements the x402 credit lane. A SIWE or SIWS sign-in message is built for an EVM or Solana
 * signer, signed and posted to the gateway's /auth for a bearer session. The token then reads the
 * credit balance, requests a drip, pays JSON-RPC calls with credit, or buys credits after a 402
 * challenge. Every request goes to credit_gateway's base, the override or the x402 default.
 * Requests that may spend go through send_paid. Session values handed back by callers are parsed
 * by read_session, whose errors leave out string contents.
 */
#include "core/rpc/payment/drawdown.hpp"

#include <utility>

#include "core/admin/tooling_access.hpp"
#include "core/crypto/codec.hpp"
#include "core/crypto/keccak.hpp"
#include "core/http/rest.hpp"
#include "core/json/writer.hpp"
#include "core/records_support.hpp"
#include "core/rpc/call.hpp"
#include "core/rpc/payment/paid_send.hpp"
#include "core/rpc/payment/challenge.hpp"
#include "core/rpc/payment/gateway.hpp"
#include "core/rpc/payment/signer/text.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"

namespace velmora::rpc::payment::drawdown {

namespace {

using ::velmora::payment::quoted_form;

// Left-pads with zeros to at least `width` digits and keeps longer numbers whole: pad(7, 2) is
// "07", pad(12345, 4) stays "12345".
std::string pad(std::uint64_t v, std::size_t width) {
  std::string s = std::to_string(v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

// Header names are lower-case; the token follows "Bearer " as given, and no body is set here.
http::HttpRequest bearer_request(std::string method, std::string url, const std::string& token) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("authorization", "Bearer " + token);
  return request;
}


// The reader's names of an unexpected JSON value; a string's content is left
// out because the session's values are secrets.
std::string unexpected(const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind()) {
    case K::Null: return "null";
    case K::Bool: return *v.if_bool() ? "boolean `true`" : "boolean `false`";
    case K::U64: return "integer `" + std::to_string(*v.if_u64()) + "`";
    case K::I64: return "integer `" + std::to_string(*v.if_i64()) + "`";
    case K::F64: {
      std::string s = "floating point `";
      json::append_f64(s, *v.if_f64());
      return s + "`";
    }
    case K::String: return "string";
    case K::Array: return "sequence";
    case K::Object: return "map";
  }
  // Reached only if kind() returns a value outside the listed kinds.
  return "value";
}

// Shared "invalid type" text for read_session's errors; a JSON 3 read as a string gives "invalid
// type: integer `3`, expected a string".
std::string invalid_type(const json::Value& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

bool read_session_str(const json::Value& v, std::string& out, std::string& err) {
  if (const std::string* s = v.if_string()) {
    out = *s;
    return true;
  }
  err = invalid_type(v, "a string");
  return false;
}

bool read_session_i64(const json::Value& v, std::int64_t& out, std::string& err) {
  if (const std::int64_t* i = v.if_i64()) {
    out = *i;
    return true;
  }
  if (const std::uint64_t* u = v.if_u64()) {
    // Either integer representation is accepted; a u64 above INT64_MAX, such as
    // 9223372036854775808, gets an "invalid value" message rather than a type error.
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(*u);
      return true;
    }
    err = "invalid value: integer `" + std::to_string(*u) + "`, expected i64";
    return false;
  }
  err = invalid_type(v, "i64");
  return false;
}

}  // namespace

// Uses the same keys read_session accepts in object form, so this output can be read back.
json::Value gateway_session_json(const GatewaySession& s) {
  json::Value::Object o;
  o.emplace("account_id", s.account_id);
  o.emplace("exp_unix", json::Value(s.exp_unix));
  o.emplace("token", s.token);
  return json::Value(std::move(o));
}

json::Value credits_json(const CreditsResponse& c) {
  json::Value::Object o;
  o.emplace("account_id", c.account_id);
  o.emplace("credits", json::Value(c.credits));
  return json::Value(std::move(o));
}

// Absent optional fields become JSON null rather than being omitted, so all six keys are present.
json::Value drip_receipt_json(const DripReceipt& r) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
  json::Value::Object o;
  o.emplace("account_id", r.account_id);
  o.emplace("amount_usdc", opt(r.amount_usdc));
  o.emplace("network", opt(r.network));
  o.emplace("transaction_hash", opt(r.transaction_hash));
  o.emplace("transfer_id", opt(r.transfer_id));
  o.emplace("wallet_address", opt(r.wallet_address));
  return json::Value(std::move(o));
}

// Accepts the session either as an object with token, exp_unix and account_id, or as a
// three-element array in that order. Any other JSON kind is a Config error carrying kPrefix.
Result<GatewaySession> read_session(const json::Value& value) {
  static const std::string kPrefix =
      "session must be a dict from gateway_authenticate ({token, exp_unix, account_id}): ";
  GatewaySession s;
  std::string err;
  if (const json::Value::Object* o = value.if_object()) {
    // Unknown keys are ignored. After the walk, missing fields are reported in the order token,
    // exp_unix, account_id.
    bool has_token = false, has_exp = false, has_account = false;
    // Members are visited in key order, as a map is walked.
    for (const auto& [key, member] : *o) {
      bool ok = true;
      if (key == "account_id") {
        ok = read_session_str(member, s.account_id, err);
        has_account = true;
      } else if (key == "exp_unix") {
        ok = read_session_i64(member, s.exp_unix, err);
        has_exp = true;
      } else if (key == "token") {
        ok = read_session_str(member, s.token, err);
        has_token = true;
      }
      // The first bad member in key order ends the read. With both account_id and token bad, the
      // account_id error is the one reported.
      if (!ok) return SdkError::config(kPrefix + err);
    }
    if (!has_token) return SdkError::config(kPrefix + "missing field `token`");
    if (!has_exp) return SdkError::config(kPrefix + "missing field `exp_unix`");
    if (!has_account) return SdkError::config(kPrefix + "missing field `account_id`");
    return s;
  }
  if (const json::Value::Array* a = value.if_array()) {
    const std::size_t n = a->size();
    // Elements are read one at a time up to three, so a short array fails at the first missing
    // index. ["t"] reports "invalid length 1", while [5] reports the type error at index 0 first.
    for (std::size_t i = 0; i < 3; ++i) {
      if (i >= n) {
        return SdkError::config(kPrefix + "invalid length " + std::to_string(n) +
                                ", expected struct GatewaySession with 3 elements");
      }
      bool ok = i == 0   ? read_session_str((*a)[0], s.token, err)
                : i == 1 ? read_session_i64((*a)[1], s.exp_unix, err)
                         : read_session_str((*a)[2], s.account_id, err);
      if (!ok) return SdkError::config(kPrefix + err);
    }
    // Extra elements are checked only after the first three parse, so a four-element array with a
    // bad first element reports the type error.
    if (n > 3) {
      return SdkError::config(kPrefix + "invalid length " + std::to_string(n) + ", expected fewer elements in array");
    }
    return s;
  }
  return SdkError::config(kPrefix + invalid_type(value, "struct GatewaySession"));
}

// Formats Unix seconds as UTC with a fixed ".000Z" fraction. For 0, z = 719468 gives era 4, doe
// 135080, yoe 369, doy 306 and mp 10, hence month 1, day 1 and year 1970:
// "1970-01-01T00:00:00.000Z".
std::string rfc3339_at(std::uint64_t secs) {
  std::uint64_t days = secs / 86400;
  std::uint64_t sod = secs % 86400;
  // Civil date from a day count (eras of 400 years, years from March).
  std::uint64_t z = days + 719468;
  std::uint64_t era = z / 146097;
  std::uint64_t doe = z - era * 146097;
  std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::uint64_t y = yoe + era * 400;
  std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::uint64_t mp = (5 * doy + 2) / 153;
  std::uint64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::uint64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February (mp 10 and 11) close a year counted from March, so they belong to the
  // next civil year.
  if (m <= 2) ++y;
  return pad(y, 4) + "-" + pad(m, 2) + "-" + pad(d, 2) + "T" + pad(sod / 3600, 2) + ":" + pad(sod / 60 % 60, 2) +
         ":" + pad(sod % 60, 2) + ".000Z";
}

// The current Unix time in the same format; authenticate uses it as the sign-in message's Issued
// At.
std::string rfc3339_now() { return rfc3339_at(now_unix()); }

namespace {

// Lays the text out as lines: the domain line, the address, a blank line, the statement, a blank
// line, then URI, Version, Chain ID, Nonce and Issued At. The last line has no trailing newline,
// and the URI is https on the bare domain.
std::string sign_in_text(std::string_view domain, std::string_view account_kind, std::string_view address,
                         std::string_view chain_id, std::string_view nonce, std::string_view issued_at,
                         std::string_view statement) {
  std::string m;
  m.append(domain).append(" wants you to sign in with your ").append(account_kind).append(" account:\n");
  m.append(address).append("\n\n");
  m.append(statement).append("\n\n");
  m.append("URI: https://").append(domain).append("\n");
  m.append("Version: 1\n");
  m.append("Chain ID: ").append(chain_id).append("\n");
  m.append("Nonce: ").append(nonce).append("\n");
  m.append("Issued At: ").append(issued_at);
  return m;
}

}  // namespace

std::string siwe_message(std::string_view domain, std::string_view address, std::uint64_t chain_id,
                         std::string_view nonce, std::string_view issued_at, std::string_view statement) {
  return sign_in_text(domain, "Ethereum", address, std::to_string(chain_id), nonce, issued_at, statement);
}

std::string siws_message(std::string_view domain, std::string_view address, std::string_view chain_id,
                         std::string_view nonce, std::string_view issued_at, std::string_view statement) {
  return sign_in_text(domain, "Solana", address, chain_id, nonce, issued_at, statement);
}

// At least one character must follow "eip155:", and the rest must parse as a u64 decimal.
// "eip155:84532" gives 84532, while "eip155:" is a Config error.
Result<std::uint64_t> eip155_chain_id(std::string_view pay_network) {
  constexpr std::string_view kPrefix = "eip155:";
  if (pay_network.size() > kPrefix.size() && pay_network.substr(0, kPrefix.size()) == kPrefix) {
    if (auto id = crypto::parse_u64_decimal(pay_network.substr(kPrefix.size()))) return *id;
  }
  return SdkError::config("x402 drawdown requires an eip155 pay network (e.g. eip155:84532), got " +
                          quoted_form(pay_network));
}

// Everything after "solana:" is returned unchecked; only an empty reference or another prefix is a
// Config error.
Result<std::string> solana_chain_id(std::string_view pay_network) {
  constexpr std::string_view kPrefix = "solana:";
  if (pay_network.size() > kPrefix.size() && pay_network.substr(0, kPrefix.size()) == kPrefix) {
    return std::string(pay_network.substr(kPrefix.size()));
  }
  return SdkError::config("x402 Solana drawdown requires a solana pay network, got " + quoted_form(pay_network));
}

// Mixed-case checksum in the EIP-55 manner. The lower-cased hex without "0x" is hashed with
// Keccak-256, and each letter at position i is upper-cased when the i-th hex nibble of the hash is
// 8 or more. Digits are copied unchanged, and the result starts with "0x" whether or not the input
// did.
std::string to_checksum_address(std::string_view address) {
  if (address.size() >= 2 && address.substr(0, 2) == "0x") address.remove_prefix(2);
  std::string lower = ascii_lower(address);
  crypto::Hash32 hash = crypto::keccak256(std::string_view(lower));
  std::string out = "0x";
  out.reserve(2 + lower.size());
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = lower[i];
    if (c >= 'a' && c <= 'z') {
      // Positions beyond the hash (longer than 64 characters) keep their case.
      std::uint8_t nibble = 0;
      if (i / 2 < hash.size()) nibble = (i % 2 == 0) ? (hash[i / 2] >> 4) : (hash[i / 2] & 0x0F);
      if (nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
    }
    out.push_back(c);
  }
  return out;
}

std::string host_only(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  while (url.substr(0, 8) == "https://") url.remove_prefix(8);
  while (url.substr(0, 7) == "http://") url.remove_prefix(7);
  return std::string(url);
}

std::string credit_gateway(const ResolvedPayment& payment) {
  return gateway_base(payment, kDefaultX402GatewayBase);
}

// Solana signers sign a SIWS message with the reference after "solana:". EVM signers sign a SIWE
// message with the checksummed address and the numeric eip155 chain id. Tempo signers fall through
// to a Config error. The address lookup runs first, so its failure comes before any network check.
Result<SignIn> sign_in(const ResolvedPayment& payment, std::string_view gateway, std::string_view nonce,
                       std::string_view issued_at) {
  Result<std::string> address = payment.signer.address();
  if (!address.ok()) return std::move(address).error();
  std::string domain = host_only(gateway);
  SignIn out;
  switch (payment.signer.kind()) {
    case SignerKind::Svm: {
      Result<std::string> chain = solana_chain_id(payment.pay_network);
      if (!chain.ok()) return std::move(chain).error();
      out.message = siws_message(domain, address.value(), chain.value(), nonce, issued_at, kSignInStatement);
      Result<std::string> sig = payment.signer.sign_siws(out.message);
      if (!sig.ok()) return std::move(sig).error();
      out.signature = std::move(sig).value();
      return out;
    }
    case SignerKind::Evm: {
      std::string checksummed = to_checksum_address(address.value());
      Result<std::uint64_t> chain = eip155_chain_id(payment.pay_network);
      if (!chain.ok()) return std::move(chain).error();
      out.message = siwe_message(domain, checksummed, chain.value(), nonce, issued_at, kSignInStatement);
      Result<std::string> sig = payment.signer.sign_siwe(out.message);
      if (!sig.ok()) return std::move(sig).error();
      out.signature = std::move(sig).value();
      return out;
    }
    case SignerKind::Tempo:
      break;
  }
  return SdkError::config("x402 drawdown requires an EVM or Solana signer");
}

// Posts the signed message, with type "siwx", a fresh hex nonce and the current time, to
// {gateway}/auth. The response's expires_at is turned into Unix seconds for exp_unix. An
// unparsable expiry is reported through withheld_decode, like a decoding failure.
rt::Task<Result<GatewaySession>> authenticate(std::shared_ptr<http::HttpClient> client,
                                              const ResolvedPayment& payment) {
  std::string gateway = credit_gateway(payment);
  std::string nonce = crypto::hex_lower(random_nonce());
  Result<SignIn> signed_in = sign_in(payment, gateway, nonce, rfc3339_now());
  if (!signed_in.ok()) co_return std::move(signed_in).error();
  json::Value::Object body;
  body.emplace("message", std::move(signed_in->message));
  body.emplace("signature", std::move(signed_in->signature));
  body.emplace("type", "siwx");
  http::HttpRequest request;
  request.method = "POST";
  request.url = gateway + "/auth";
  request.body = json::to_canonical(json::Value(std::move(body)));
  Result<std::string> text = co_await rest::send_for_text(*client, std::move(request));
  if (!text.ok()) co_return std::move(text).error();
  Result<AuthResponse> decoded = decode_json_withheld<AuthResponse>(text.value());
  if (!decoded.ok()) co_return std::move(decoded).error();
  AuthResponse& auth = decoded.value();
  Result<std::int64_t> exp = admin::parse_rfc3339_to_unix(auth.expires_at);
  if (!exp.ok()) co_return withheld_decode(exp.error().message());
  co_return GatewaySession{std::move(auth.token), exp.value(), std::move(auth.account_id)};
}

// A bearer GET of {gateway}/credits. It is sent with the ordinary text send rather than send_paid.
rt::Task<Result<CreditsResponse>> credits(std::shared_ptr<http::HttpClient> client, const ResolvedPayment& payment,
                                          std::string token) {
  Result<std::string> text =
      co_await rest::send_for_text(*client, bearer_request("GET", credit_gateway(payment) + "/credits", token));
  if (!text.ok()) co_return std::move(text).error();
  co_return decode_json<CreditsResponse>(std::move(text).value());
}

rt::Task<Result<DripReceipt>> drip(std::shared_ptr<http::HttpClient> client, const ResolvedPayment& payment,
                                   std::string token) {
  // A drip may draw from the account: it goes out once, like a paid send.
  http::HttpRequest request = bearer_request("POST", credit_gateway(payment) + "/drip", token);
  Result<http::HttpResponse> sent = co_await send_paid(client, std::move(request));
  if (!sent.ok()) co_return std::move(sent).error();
  Result<std::string> text = paid_text(sent.value());
  if (!text.ok()) co_return std::move(text).error();
  Result<DripBody> body = decode_json<DripBody>(std::move(text).value());
  if (!body.ok()) co_return std::move(body).error();
  DripBody& b = body.value();
  // The body's optional fields are moved over as they came, so any the gateway omits stay empty
  // and show as null in drip_receipt_json.
  co_return DripReceipt{std::move(b.account_id), std::move(b.wallet_address), std::move(b.network),
                        std::move(b.transfer_id),  std::move(b.amount_usdc),    std::move(b.transaction_hash)};
}

rt::Task<Result<json::Document>> drawdown_call(std::shared_ptr<http::HttpClient> client,
                                            const ResolvedPayment& payment, std::string token, std::string method,
                                            std::string network, std::optional<json::Value> params) {
  // The network becomes one path segment under the gateway base; if url::path_segment fails,
  // nothing is sent.
  Result<std::string> segment = url::path_segment("network", network);
  if (!segment.ok()) co_return std::move(segment).error();
  http::HttpRequest request = bearer_request("POST", credit_gateway(payment) + "/" + segment.value(), token);
  request.body = request_body(method, params);
  // The call draws a credit: once it may have reached the gateway its
  // outcome is unknown rather than retryable.
  Result<http::HttpResponse> sent = co_await send_paid(client, std::move(request));
  if (!sent.ok()) co_return std::move(sent).error();
  Result<std::string> text = paid_text(sent.value());
  if (!text.ok()) co_return std::move(text).error();
  // The reply text is parsed as a JSON-RPC response, with status 200 passed to parse_rpc.
  co_return parse_rpc(text.value(), 200);
}

// Buys credits by x402. An eth_chainId probe with the bearer token may answer 2xx, and then the
// current balance is returned without paying. Any status other than 402 is an Api error. A 402
// challenge is turned by authorize_x402_credit into a payment-signature credential, the same
// request is resent with it, and the new balance is read.
rt::Task<Result<CreditsResponse>> buy_credits(std::shared_ptr<http::HttpClient> client,
                                              const ResolvedPayment& payment, std::string token,
                                              std::string network) {
  // The segment check runs before any request, so an unusable network name sends nothing.
  Result<std::string> segment = url::path_segment("network", network);
  if (!segment.ok()) co_return std::move(segment).error();
  const std::string url = credit_gateway(payment) + "/" + segment.value();
  const std::string body = request_body("eth_chainId", std::nullopt);
  http::HttpRequest probe = bearer_request("POST", url, token);
  probe.body = body;
  probe.status_first = true;  // a 2xx answer buys nothing and is not read
  // On a metered gateway the probe itself may draw a credit.
  Result<http::HttpResponse> probed = co_await send_paid(client, std::move(probe));
  if (!probed.ok()) co_return std::move(probed).error();
  const std::uint16_t status = probed->status;
  if (status >= 200 && status <= 299) co_return co_await credits(client, payment, std::move(token));
  if (status != 402) {
    // A body that failed to read leaves the error text empty, but the status is still reported.
    std::string text = probed->body_error ? std::string() : probed->text();
    co_return SdkError::api(status, std::move(text));
  }
  // On a 402 the challenge body is needed, so a failed body read becomes an Http error here.
  if (probed->body_error) co_return SdkError::http(*probed->body_error);
  Result<PaymentHeader> header = co_await authorize_x402_credit(client, payment, probed->text());
  if (!header.ok()) co_return std::move(header).error();
  // Only an x402 credential goes in payment-signature; any other kind from the authorizer is a
  // Config error.
  if (header->kind != PaymentHeader::Kind::X402) co_return SdkError::config("credit purchase produced no x402 credential");

  http::HttpRequest paid = bearer_request("POST", url, token);
  paid.headers.emplace_back("payment-signature", std::move(header->credential));
  paid.body = body;
  Result<http::HttpResponse> sent = co_await send_paid(client, std::move(paid));
  if (!sent.ok()) co_return std::move(sent).error();
  // After paying, a non-2xx answer is a payment rejection rather than an Api error. It carries the
  // body text when that could be read.
  if (sent->status < 200 || sent->status > 299) {
    std::string text = sent->body_error ? std::string() : sent->text();
    co_return SdkError::payment_rejected(sent->status, std::move(text));
  }
  // Paid: no failure of the balance read may invite a second purchase.
  Result<CreditsResponse> balance = co_await credits(client, payment, std::move(token));
  if (!balance.ok()) {
    // The read error itself is dropped, and payment_indeterminate is returned instead.
    co_return SdkError::payment_indeterminate("the purchase was accepted but the balance could not be read");
  }
  co_return balance;
}

}  // namespace velmora::rpc::payment::drawdown
