/*
 * Table tests for the helpers that read Payment challenges and build payment headers. They cover
 * splitting a header into challenges, pulling quoted parameters, decoding base64url JSON payloads,
 * reading ISO timestamps, resolving chain ids and parsing receipts. Each row pairs an input with
 * the expected result, and the input is streamed into the failure message so a failing row can be
 * found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/codec.hpp"
#include "core/rpc/payment/challenge.hpp"
#include "fixture.hpp"

namespace {

namespace pay = velmora::rpc::payment;
using velmora::SdkError;
using velmora::crypto::as_bytes;

TEST(SplitPaymentChallenges, Table) {
  struct Case {
    std::string header;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"Bearer realm=\"x\"", {}},
      {"payment id=\"a\"", {}},  // the scheme name is case-sensitive
      {"Bearer realm=\"x\", Payment id=\"a\", method=\"tempo\", Payment id=\"b\"",
       {"id=\"a\", method=\"tempo\"", "id=\"b\""}},
      {"  \t Payment id=\"a\"\u3000\n", {"id=\"a\""}},
      {"Payment a, Payment b, Payment c", {"a", "b", "c"}},
      // A separator without its space is part of the challenge text.
      {"Payment a,Payment b", {"a,Payment b"}},
      {"Payment ", {}},  // trimmed to "Payment": no challenge
  };
  for (const auto& c : cases) EXPECT_EQ(pay::split_payment_challenges(c.header), c.expected) << c.header;
}

// The search looks for name followed by =" anywhere and takes the text up to the next quote. It
// gives nullopt when the value is unquoted, unterminated or absent; empty quotes give an empty
// string.
TEST(ExtractQuoted, Table) {
  struct Case {
    const char* challenge;
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"id=\"abc\", realm=\"r\"", "realm", "r"},
      {"id=\"\", realm=\"r\"", "id", ""},
      {"myid=\"x\", id=\"y\"", "id", "x"},  // plain substring search
      {"id=\"a\\\"b\"", "id", "a\\"},       // no escapes
      {"id=abc", "id", std::nullopt},
      {"id=\"open", "id", std::nullopt},
      {"realm=\"r\"", "id", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pay::extract_quoted(c.challenge, c.name), c.expected) << c.challenge;
}

// The \? keeps the literal from forming a trigraph. Both alphabets, with no padding or with one or
// two padding characters, all decode to the same object.
TEST(DecodeB64UrlJson, AcceptsBothAlphabetsAndOptionalPadding) {
  // The payload has "+" and "/" in standard base64, "-" and "_" in base64url.
  const std::string url = velmora::crypto::base64_url_nopad(as_bytes("{\"k\":\"?\?>~\"}"));
  const std::string std_text = velmora::crypto::base64_std(as_bytes("{\"k\":\"?\?>~\"}"));
  // Guards that the payload really differs between the two alphabets; otherwise the loop would
  // test one alphabet twice.
  ASSERT_NE(url, std_text);
  for (const std::string& text : {url, url + "=", url + "==", std_text}) {
    auto v = pay::decode_b64url_json(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(*v->find("k")->if_string(), "?\?>~");
  }
}

// A non-base64 input is a Config error, while text that decodes but is not JSON is a Decode error
// carrying the decoded text as its body.
TEST(DecodeB64UrlJson, Errors) {
  auto bad = pay::decode_b64url_json("!!!");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "Configuration error: invalid base64url payload");
  // Non-zero unused bits in the last character.
  EXPECT_EQ(pay::decode_b64url_json("e30").ok(), true);  // {}
  // This input differs from the valid one only in bits the decoder must discard, and it is
  // rejected rather than decoded leniently.
  EXPECT_EQ(pay::decode_b64url_json("e31").error().which(), SdkError::Case::Config);

  auto not_json = pay::decode_b64url_json(velmora::crypto::base64_url_nopad(as_bytes("{\"a\":1} x")));
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().which(), SdkError::Case::Decode);
  EXPECT_EQ(not_json.error().body(), "{\"a\":1} x");
  // Trailing whitespace after the JSON is accepted; only other trailing text fails.
  EXPECT_TRUE(pay::decode_b64url_json(velmora::crypto::base64_url_nopad(as_bytes("[1] \n"))).ok());

  auto not_utf8 = pay::decode_b64url_json(velmora::crypto::base64_url_nopad(as_bytes("\"\xff\"")));
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().which(), SdkError::Case::Decode);
  // The body shows the invalid byte already replaced, not the raw input.
  EXPECT_EQ(not_utf8.error().body(), "\"\xEF\xBF\xBD\"");
}

// Digits are read at fixed positions from at least 19 bytes. Separators, fractions and any offset
// are not examined, and days are not range checked, so day 30 of a 29-day month lands on the next
// month's first day; times before the epoch give nullopt. A shorter field or a multi-byte
// separator shifts every later position, so those rows fail; a leading plus in a two-digit field
// parses, but a trailing one does not.
TEST(ParseIsoUnix, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"2025-01-01T00:00:00Z", 1735689600},
      {"2025-01-01T00:00:00", 1735689600},
      {"2024-02-29T12:34:56.789Z", 1709210096},
      {"2025-01-01T00:00:00+05:00", 1735689600},  // the offset is ignored
      {"2025-01-01 00:00:00", 1735689600},        // separators are not examined
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-30T00:00:00Z", 1709251200},  // no range checks: 1 March
      {"1969-12-31T23:59:59Z", std::nullopt},        // before the epoch
      {"2025-01-01T00:00:0", std::nullopt},          // 18 bytes
      {"2025-01-01T00:00:0xZ", std::nullopt},
      {"2025-1-01T00:00:00Z", std::nullopt},
      {"+025-01-01T00:00:00Z", std::nullopt},  // year 25: before the epoch
      {"2025-+1-01T00:00:00Z", 1735689600},
      {"2025-01-01T+0:00:00Z", 1735689600},
      {"2025-01-01T0+:00:00Z", std::nullopt},
      {"2025\xC3\xA9""1-01T00:00:00Z", std::nullopt},  // multi-byte separator
  };
  for (const auto& c : cases) EXPECT_EQ(pay::parse_iso_unix(c.text), c.expected) << c.text;
}

// Accepts "eip155:" followed by a decimal u64, or a bare decimal. The prefix is case-sensitive, a
// plus sign after it parses, and trailing space or overflow is rejected. Every failure is a Config
// error quoting the input with escapes, so a newline appears as \n.
TEST(Caip2OrBareChainId, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
    const char* message;
  };
  const Case cases[] = {
      {"eip155:42431", 42431, nullptr},
      {"42431", 42431, nullptr},
      {"eip155:+7", 7, nullptr},
      {"eip155:18446744073709551615", 18446744073709551615ULL, nullptr},
      {"eip155:18446744073709551616", std::nullopt, "invalid eip155 chain id: \"eip155:18446744073709551616\""},
      {"eip155:", std::nullopt, "invalid eip155 chain id: \"eip155:\""},
      {"eip155:1 ", std::nullopt, "invalid eip155 chain id: \"eip155:1 \""},
      {"", std::nullopt, "pay_network must be an eip155 CAIP-2 id or a bare chain id, got \"\""},
      {"EIP155:1", std::nullopt, "pay_network must be an eip155 CAIP-2 id or a bare chain id, got \"EIP155:1\""},
      {"solana:x\n", std::nullopt, "pay_network must be an eip155 CAIP-2 id or a bare chain id, got \"solana:x\\n\""},
  };
  for (const auto& c : cases) {
    auto r = pay::caip2_or_bare_chain_id(c.text);
    if (c.id) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r.value(), *c.id);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().which(), SdkError::Case::Config);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// method and status must be strings, and padding is accepted. timestamp and reference fall back to
// empty when missing or not strings, as the numeric timestamp row shows. Non-object JSON, non-JSON
// and non-base64 input all give an empty result.
TEST(ParseReceipt, Table) {
  auto enc = [](std::string_view json) { return velmora::crypto::base64_url_nopad(as_bytes(json)); };
  auto r = pay::parse_receipt(enc(R"({"method":"tempo","status":"success","timestamp":"t","reference":"0xab"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "tempo");
  EXPECT_EQ(r->status, "success");
  EXPECT_EQ(r->timestamp, "t");
  EXPECT_EQ(r->reference, "0xab");

  auto partial = pay::parse_receipt(enc(R"({"method":"x402","status":"ok","timestamp":5})") + "=");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->timestamp, "");
  EXPECT_EQ(partial->reference, "");

  for (std::string bad : {enc(R"({"method":"tempo"})"), enc(R"({"method":"tempo","status":1})"),
                          enc(R"(["tempo","success"])"), enc("not json"), std::string("%%%")}) {
    EXPECT_FALSE(pay::parse_receipt(bad)) << bad;
  }
}

TEST(PaymentHeader, NamesAndValues) {
  // x402 sends the credential unchanged under its own header name, while mpp prefixes it with the
  // Payment scheme under Authorization.
  auto x = pay::PaymentHeader::x402("abc=");
  EXPECT_EQ(x.header_name(), "PAYMENT-SIGNATURE");
  EXPECT_EQ(x.header_value(), "abc=");
  auto m = pay::PaymentHeader::mpp("xyz");
  EXPECT_EQ(m.header_name(), "Authorization");
  EXPECT_EQ(m.header_value(), "Payment xyz");
}

// Only a lower bound is checked, since the clock keeps moving.
TEST(Clock, NowIsAfterTheSourceWasWritten) { EXPECT_GT(pay::now_unix(), 1735689600u); }

}  // namespace
