/*
 * Helpers for the payment lanes: parsing Payment challenges out of a WWW-Authenticate value,
 * building the MPP credential that answers one, decoding base64url JSON such as a settlement
 * receipt, reading ISO timestamps and chain ids, and reading the clock. The functions keep no
 * state. decode_b64url_json feeds parse_receipt, and the date parser rests on two local helpers
 * that read fixed-width fields and count days from the epoch.
 */
#include "core/rpc/payment/challenge.hpp"

#include <chrono>

#include "core/crypto/u128.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/rpc/payment/signer/text.hpp"

namespace velmora::rpc::payment {

std::string_view PaymentHeader::header_name() const {
  return kind == Kind::X402 ? std::string_view("PAYMENT-SIGNATURE") : std::string_view("Authorization");
}

// An Mpp credential gets the scheme word in front of it, e.g. credential abc gives "Payment abc";
// an X402 credential is sent bare.
std::string PaymentHeader::header_value() const {
  if (kind == Kind::X402) return credential;
  std::string out = "Payment ";
  out += credential;
  return out;
}

std::vector<std::string> split_payment_challenges(std::string_view header_value) {
  static constexpr std::string_view kPrefix = "Payment ";
  static constexpr std::string_view kSeparator = ", Payment ";
  const std::string_view text = velmora::payment::trim_unicode_whitespace(header_value);
  std::vector<std::string> out;
  // Example: 'Payment id="a", Payment id="b"' gives 'id="a"' and 'id="b"'. Only the first search
  // looks for a bare "Payment "; each later piece starts after a ", Payment " separator.
  std::size_t pos = text.find(kPrefix);
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + kPrefix.size();
    const std::size_t next = text.find(kSeparator, start);
    if (next == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, next - start));
    // next + 2 skips the comma and space of the separator, so this search lands on the "Payment "
    // inside it.
    pos = text.find(kPrefix, next + 2);
  }
  return out;
}

std::optional<std::string> extract_quoted(std::string_view challenge, std::string_view name) {
  std::string needle(name);
  needle += "=\"";
  const std::size_t at = challenge.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + needle.size();
  const std::size_t end = challenge.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(challenge.substr(start, end - start));
}

std::string mpp_credential(const EchoedChallenge& challenge, json::Value payload, std::uint64_t chain_id,
                           std::string_view payer_address) {
  json::Value::Object echoed;
  echoed.emplace("description", challenge.description);
  echoed.emplace("expires", challenge.expires);
  echoed.emplace("id", challenge.id);
  echoed.emplace("intent", challenge.intent);
  echoed.emplace("method", challenge.method);
  echoed.emplace("realm", challenge.realm);
  echoed.emplace("request", challenge.request);
  json::Value::Object credential;
  credential.emplace("challenge", std::move(echoed));
  credential.emplace("payload", std::move(payload));
  // The payer is named as a did:pkh identifier built from the chain id and address, e.g. chain 1
  // gives did:pkh:eip155:1:<address>.
  credential.emplace("source", "did:pkh:eip155:" + std::to_string(chain_id) + ":" + std::string(payer_address));
  // The object is written in canonical form before encoding, so the same inputs give the same
  // credential string.
  const std::string text = json::to_canonical(json::Value(std::move(credential)));
  return base64_url_nopad(crypto::as_bytes(text));
}

std::optional<std::string> printable_header(const http::HttpResponse& response, std::string_view lower_name) {
  const std::string* v = response.header(lower_name);
  if (v == nullptr) return std::nullopt;
  for (unsigned char c : *v) {
    // Tab is the only control byte accepted; bytes below 0x20, DEL and anything at 0x80 or above
    // reject the whole value.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return *v;
}

// gcc 12 takes the move of a json::Value into the Result here (a variant
// inside a variant) for a read of uninitialised storage: in sanitizer builds
// as written, and at -O3 when the value is parsed into a local first. The
// warning is false either way.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
Result<json::Value> decode_b64url_json(std::string_view text) {
  // Trailing '=' are stripped first so padded base64url also decodes as unpadded. If that fails,
  // the original text is tried as standard base64, so a value with + or / still reads.
  std::string_view unpadded = text;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
  std::optional<crypto::Bytes> bytes = crypto::base64_url_nopad_decode(unpadded);
  if (!bytes) bytes = crypto::base64_std_decode(text);
  if (!bytes) return SdkError::config("invalid base64url payload");

  const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::string lossy = json::to_text_lossy(raw);
  // out starts out holding a json::Value so from_text can parse straight into it.
  Result<json::Value> out{json::Value()};
  if (auto err = json::from_text(lossy, out.value())) return SdkError::decode(err->display(), std::move(lossy));
  // Text that is not UTF-8 is not JSON, even where the replacement made it read.
  if (lossy != raw) return SdkError::decode("invalid unicode code point", std::move(lossy));
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::optional<PaymentReceipt> parse_receipt(std::string_view header_value) {
  auto decoded = decode_b64url_json(header_value);
  if (!decoded) return std::nullopt;
  const json::Value& v = decoded.value();
  // Decode errors are dropped here: an unreadable receipt and a non-object both give nothing.
  if (!v.is_object()) return std::nullopt;
  auto text_of = [&](std::string_view key) -> const std::string* {
    const json::Value* m = v.find(key);
    return m == nullptr ? nullptr : m->if_string();
  };
  const std::string* method = text_of("method");
  const std::string* status = text_of("status");
  if (method == nullptr || status == nullptr) return std::nullopt;
  PaymentReceipt receipt;
  receipt.method = *method;
  receipt.status = *status;
  // timestamp and reference are optional; a member of another type is skipped like a missing one.
  if (const std::string* t = text_of("timestamp")) receipt.timestamp = *t;
  if (const std::string* r = text_of("reference")) receipt.reference = *r;
  return receipt;
}

namespace {

// A signed decimal of exactly `width` bytes: all digits, or a sign and
// width - 1 digits.
std::optional<std::int64_t> fixed_field(std::string_view text, std::size_t at, std::size_t width) {
  // A sign uses up one of the width bytes: with width 4, "+202" reads as 202 and "-001" as -1.
  std::string_view f = text.substr(at, width);
  bool negative = false;
  if (f[0] == '+' || f[0] == '-') {
    negative = f[0] == '-';
    f.remove_prefix(1);
  }
  std::int64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Days from 1970-01-01 of a proleptic Gregorian date, counting years from
// March in 400-year eras; fields outside their ranges carry over. Only called
// with fields of at most four digits, so nothing can overflow.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Worked example: 1970-03-01 gives y 1970, era 4, yoe 370, mp 0, doy 0 and doe 135139, and 4 *
  // 146097 + 135139 - 719468 = 59, the days of January and February 1970.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::uint64_t> parse_iso_unix(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  // The separator bytes are not compared with '-', 'T' or ':'. They are only required to be below
  // 0x80, so any ASCII byte is accepted there.
  for (std::size_t sep : {4u, 7u, 10u, 13u, 16u}) {
    if (static_cast<unsigned char>(text[sep]) >= 0x80) return std::nullopt;
  }
  const auto year = fixed_field(text, 0, 4);
  const auto month = fixed_field(text, 5, 2);
  const auto day = fixed_field(text, 8, 2);
  const auto hour = fixed_field(text, 11, 2);
  const auto minute = fixed_field(text, 14, 2);
  const auto second = fixed_field(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Fields are not range-checked, so values carry over: a seconds field of 60 on 1970-01-01T00:00
  // gives 60, the same as 00:01:00.
  const std::int64_t secs =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  // A date before the epoch yields negative seconds and is refused rather than wrapped by the
  // unsigned cast.
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

Result<std::uint64_t> caip2_or_bare_chain_id(std::string_view pay_network) {
  static constexpr std::string_view kPrefix = "eip155:";
  // With the prefix, the rest must be a decimal id (eip155:8453 gives 8453), and a failure names
  // the eip155 form. Without the prefix, the whole text is read as a bare id.
  if (pay_network.size() >= kPrefix.size() && pay_network.substr(0, kPrefix.size()) == kPrefix) {
    if (auto id = crypto::parse_u64_decimal(pay_network.substr(kPrefix.size()))) return *id;
    return SdkError::config("invalid eip155 chain id: " + velmora::payment::quoted_form(pay_network));
  }
  if (auto id = crypto::parse_u64_decimal(pay_network)) return *id;
  return SdkError::config("pay_network must be an eip155 CAIP-2 id or a bare chain id, got " +
                          velmora::payment::quoted_form(pay_network));
}

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Negative seconds, from a clock set before 1970, clamp to 0 rather than wrapping.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace velmora::rpc::payment
