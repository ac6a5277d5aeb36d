/*
 * Tests authorize_mpp_at, which scans a header for Payment challenges and picks a tempo one that
 * fits the resolved payment. It then signs the charge at a given time and returns an Authorization
 * header whose credential is base64url JSON. Helpers build challenges whose request parameter is
 * base64url-encoded request JSON, and known answers come from the vectors included above. Passing
 * the time in keeps validity ends and signatures reproducible.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/crypto/codec.hpp"
#include "core/rpc/payment/mpp.hpp"
#include "fixture.hpp"

namespace {

#include "credential_vectors.inc"

namespace pay = velmora::rpc::payment;
using paytest::resolved;
using velmora::SdkError;
using velmora::payment::SignerKind;

constexpr const char* kKey = "0x5cf2f86e5cc0cbb44855388d0c4da6ed35a7c123420a95aeed87a4f1f46e72bd";
constexpr const char* kToken = "0x20c0000000000000000000000000000000000001";

// Unpadded base64url, the form the challenge request parameter uses here.
std::string request(const std::string& json) { return velmora::crypto::base64_url_nopad(velmora::crypto::as_bytes(json)); }

// The realm and intent are fixed; the validity test rebuilds a charge with the same realm to
// compare signatures.
std::string tempo_challenge(const std::string& id, const std::string& request_json,
                            const std::string& expires = "2025-01-01T00:00:00Z") {
  return "Payment id=\"" + id + "\", realm=\"realm-a\", method=\"tempo\", intent=\"charge\", request=\"" +
         request(request_json) + "\", expires=\"" + expires + "\"";
}

// The amount is a JSON string and the chain id a number under methodDetails, the shape that the
// refusals below break one field at a time.
std::string req_json(const std::string& amount, std::uint64_t chain, const std::string& currency = kToken) {
  return R"({"amount":")" + amount + R"(","currency":")" + currency +
         R"(","recipient":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","methodDetails":{"chainId":)" +
         std::to_string(chain) + "}}";
}

// Defaults give a ceiling of 1000000 base units on chain 42431, with kToken as the asset.
pay::ResolvedPayment tempo(const std::string& pay_network = "eip155:42431", pay::u128 max = 1000000,
                           const std::string& asset = kToken) {
  return resolved(SignerKind::Tempo, kKey, pay_network, asset, max);
}

TEST(AuthorizeMpp, KnownAnswer) {
  for (const auto& c : kMppCharges) {
    // The chain id is passed bare here, not in CAIP-2 form.
    auto res = resolved(SignerKind::Tempo, c.key, std::to_string(c.chain_id), c.asset, 10000);
    // Another method first; it is passed over.
    const std::string header = std::string("Payment id=\"s\", method=\"stripe\", ") + c.www_authenticate;
    auto r = pay::authorize_mpp_at(res, header, c.now);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->header_name(), "Authorization");
    EXPECT_EQ(r->header_value(), c.authorization);
  }
}

// The end is min(expiry, now + 25). An expiry far ahead is capped at now + 25, while one 10
// seconds ahead gives now + 10; the offset row gives the same because the offset is ignored. The
// test signs the expected charge directly and compares signatures, so signing the same charge must
// give the same bytes.
TEST(AuthorizeMpp, ValidityEndIsTheSoonerOfExpiryAndNowPlus25) {
  const std::uint64_t now = 1735689600;
  struct Case {
    const char* expires;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", now + 25},
      {"2025-01-01T00:00:10Z", now + 10},
      {"2025-01-01T00:00:10+05:00", now + 10},  // digits read as UTC
  };
  for (const auto& c : cases) {
    const std::string header = tempo_challenge("c1", req_json("10", 42431), c.expires);
    auto r = pay::authorize_mpp_at(tempo(), header, now);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The signed validity end equals the one that signing directly gives.
    velmora::payment::TempoChargeRequest charge;
    charge.amount = 10;
    charge.currency = kToken;
    charge.recipient = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C";
    charge.challenge_id = "c1";
    charge.realm = "realm-a";
    charge.chain_id = 42431;
    charge.valid_before = c.expected;
    auto tx = tempo().signer.sign_tempo_tx(charge);
    ASSERT_TRUE(tx.ok());
    auto cred = paytest::parse(paytest::decode_credential(r->credential, true));
    EXPECT_EQ(*cred.pointer("/payload/signature")->if_string(), velmora::crypto::hex_prefixed(tx.value()))
        << c.expires;
    // With no description in the challenge, the credential echoes an empty string.
    EXPECT_EQ(*cred.pointer("/challenge/description")->if_string(), "");
    EXPECT_EQ(*cred.pointer("/challenge/intent")->if_string(), "charge");
  }
}

TEST(AuthorizeMpp, ChoiceAndRefusals) {
  struct Case {
    std::string pay_network;
    std::string header;
    SdkError::Case which;
    std::string message;
  };
  const std::string ok = tempo_challenge("a", req_json("10", 42431));
  // In the first row, substr(8) drops the "Payment " that tempo_challenge starts with, because the
  // preceding text already ends with it. The summary has three entries for the four challenges, so
  // one tempo challenge is not listed.
  const Case cases[] = {
      {"eip155:42431",
       "Payment id=\"s\", method=\"stripe\", Payment " + tempo_challenge("b", req_json("10", 4217)).substr(8) +
           ", Payment id=\"n\", method=\"tempo\", request=\"" + request("{}") + "\"" +
           ", Payment id=\"u\", method=\"tempo\", request=\"!!\"",
       SdkError::Case::PaymentUnsupported, "MPP challenges: [method=stripe, tempo chainId=Some(4217), tempo chainId=None]"},
      {"42431", "", SdkError::Case::PaymentUnsupported, "MPP challenges: []"},
      {"42431", "Bearer x", SdkError::Case::PaymentUnsupported, "MPP challenges: []"},
      {"base", ok, SdkError::Case::Config, "pay_network must be an eip155 CAIP-2 id or a bare chain id, got \"base\""},
      {"42431", tempo_challenge("a", R"({"currency":"x","amount":"1","methodDetails":{"chainId":42431}})"),
       SdkError::Case::Config, "MPP request missing recipient"},
      {"42431", tempo_challenge("a", R"({"recipient":"x","amount":"1","methodDetails":{"chainId":42431}})"),
       SdkError::Case::Config, "MPP request missing currency"},
      {"42431", tempo_challenge("a", req_json("", 42431)), SdkError::Case::Config, "MPP request missing/invalid amount"},
      {"42431", tempo_challenge("a", req_json("1000001", 42431)), SdkError::Case::PaymentUnsupported,
       "MPP amount 1000001 exceeds max_amount 1000000"},
      {"42431", tempo_challenge("a", req_json("5", 42431, "0x20c0000000000000000000000000000000000002")),
       SdkError::Case::PaymentUnsupported,
       "MPP currency 0x20c0000000000000000000000000000000000002 is not the configured asset " + std::string(kToken)},
      {"42431", tempo_challenge("a", req_json("5", 42431), "soon"), SdkError::Case::Config,
       "MPP challenge has an unparseable `expires` value: soon"},
      {"42431", "Payment id=\"a\", method=\"tempo\", request=\"" + request(req_json("5", 42431)) + "\"",
       SdkError::Case::Config, "MPP challenge has an unparseable `expires` value: "},
  };
  for (const auto& c : cases) {
    // The fixed time precedes the default expiry, so each row fails only for its own reason.
    auto r = pay::authorize_mpp_at(tempo(c.pay_network), c.header, 1735689000);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().which(), c.which) << c.message;
    // Config errors are compared on message and the others on detail.
    EXPECT_EQ(c.which == SdkError::Case::Config ? r.error().message() : r.error().detail(), c.message);
  }
  // The first matching challenge is paid; the price equal to the ceiling is paid.
  const std::string two = tempo_challenge("first", req_json("1000000", 42431)) + ", " +
                          tempo_challenge("second", req_json("1", 42431));
  auto r = pay::authorize_mpp_at(tempo("eip155:42431"), two, 1735689000);
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto cred = paytest::parse(paytest::decode_credential(r->credential, true));
  EXPECT_EQ(*cred.pointer("/challenge/id")->if_string(), "first");
  // The source names the chain and the signer's address as a did:pkh identifier.
  EXPECT_EQ(*cred.pointer("/source")->if_string(), "did:pkh:eip155:42431:" + tempo().signer.address().value());
}

}  // namespace
