// Known answers of the channel and gateway-credit roads that depend on a
// fixed clock, nonce or message: the sign-in text and its signature, EIP-55
// casing, the session challenge readers, the credential bytes, the channel
// and session dictionaries and the credit offer choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/codec.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/rpc/payment/drawdown.hpp"
#include "core/rpc/payment/gateway.hpp"
#include "core/rpc/payment/session.hpp"

namespace velmora::rpc::payment {
namespace {

namespace dd = drawdown;
namespace ss = session;

// from_text returns an error only on failure, so any error fails the test; the value is returned
// either way so the caller can go on.
json::Value parse(std::string_view text) {
  json::Value v;
  EXPECT_FALSE(json::from_text(text, v).has_value()) << text;
  return v;
}

std::string b64url(std::string_view text) { return crypto::base64_url_nopad(crypto::as_bytes(text)); }

// Builds through from_config, so each case passes the same validation as real settings; max and
// asset default to values most tests need not vary.
ResolvedPayment resolved(std::string scheme, std::string key, std::string network, std::string max = "100000",
                         std::string asset = "0xAbC") {
  PaymentConfig c;
  c.scheme = std::move(scheme);
  c.key = std::move(key);
  c.pay_network = std::move(network);
  c.asset = std::move(asset);
  c.max_amount = std::move(max);
  auto r = ResolvedPayment::from_config(c);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Fixed EVM key; its checksummed address appears in the expected sign-in message.
const std::string kEvmKey = "0x" + std::string(64, '2');

// Seconds since the epoch become UTC text with milliseconds; the cases cover the epoch, the last
// second of a leap day and a five-digit year.
TEST(SignIn, CalendarText) {
  EXPECT_EQ(dd::rfc3339_at(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(dd::rfc3339_at(1704067200), "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(dd::rfc3339_at(951868799), "2000-02-29T23:59:59.000Z");
  EXPECT_EQ(dd::rfc3339_at(253402300800), "10000-01-01T00:00:00.000Z");
}

// to_checksum_address gives the same EIP-55 casing whatever the input case. host_only drops every
// leading scheme prefix and a trailing slash but keeps port and path.
TEST(SignIn, Eip55AndHost) {
  EXPECT_EQ(dd::to_checksum_address("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"),
            "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  EXPECT_EQ(dd::to_checksum_address("0xFB6916095CA1DF60BB79CE92CE3EA74C37C5D359"),
            "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359");
  EXPECT_EQ(dd::host_only("http://gw.example:8080/"), "gw.example:8080");
  EXPECT_EQ(dd::host_only("https://https://gw.example/x402/"), "gw.example/x402");
}

// A leading '+' is accepted; an empty id, a hex id, a value past the u64 range (2^64) and another
// namespace are refused with one message prefix.
TEST(SignIn, ChainIds) {
  EXPECT_EQ(dd::eip155_chain_id("eip155:+8453").value(), 8453u);
  for (const char* bad : {"eip155:", "eip155:0x1", "eip155:18446744073709551616", "solana:x"}) {
    auto r = dd::eip155_chain_id(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("x402 drawdown requires an eip155 pay network (e.g. eip155:84532), got \"",
                                        0),
              0u);
  }
  // The Solana form returns the text after "solana:" unchanged and refuses it when empty.
  EXPECT_EQ(dd::solana_chain_id("solana:EtWT").value(), "EtWT");
  EXPECT_EQ(dd::solana_chain_id("solana:").error().message(),
            "x402 Solana drawdown requires a solana pay network, got \"solana:\"");
}

// With nonce and issue time fixed, both the message and its signature are deterministic. The first
// line uses host_only's host and port, and the URI line keeps the scheme but drops the trailing
// slash.
TEST(SignIn, EvmMessageAndSignatureWithFixedNonceAndTime) {
  ResolvedPayment p = resolved("x402", kEvmKey, "eip155:8453");
  std::string nonce;
  for (int i = 0; i < 32; ++i) nonce += "ab";
  auto kat = dd::sign_in(p, "https://gw.example:8443/", nonce, "2024-01-01T00:00:00.000Z");
  ASSERT_TRUE(kat.ok());
  EXPECT_EQ(kat->message,
            "gw.example:8443 wants you to sign in with your Ethereum account:\n"
            "0x1563915e194D8CfBA1943570603F7606A3115508\n\n"
            "I accept the Velmora Terms of Service: https://velmora.io/terms\n\n"
            "URI: https://gw.example:8443\nVersion: 1\nChain ID: 8453\nNonce: " +
                nonce + "\nIssued At: 2024-01-01T00:00:00.000Z");
  EXPECT_EQ(kat->signature,
            "0x3392adc69de624ceebc178c0381b4bbb2211c3314fbf1fa4adceaafdf01ca40663d529309fc019b106f8aeeb19aacf82f8"
            "6678a0b0fa88a615cd0feef892279e1c");
  // An "mpp" scheme signer is refused before anything is signed.
  auto tempo = dd::sign_in(resolved("mpp", kEvmKey, "eip155:8453"), "https://gw", nonce, "t");
  EXPECT_EQ(tempo.error().message(), "x402 drawdown requires an EVM or Solana signer");
}

// The array form is read in the order token, exp_unix, account_id; the written text lists the keys
// alphabetically.
TEST(Session, ReadsTheDictionaryAndItsArrayForm) {
  auto s = dd::read_session(parse(R"(["t",1704067200,"a"])"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(json::to_text(dd::gateway_session_json(s.value())),
            R"({"account_id":"a","exp_unix":1704067200,"token":"t"})");
  // A negative expiry is kept and an unknown member is ignored; 2^63 does not fit i64, and a
  // numeric account_id fails as a type error.
  auto neg = dd::read_session(parse(R"({"token":"t","exp_unix":-5,"account_id":"a","x":1})"));
  EXPECT_EQ(neg->exp_unix, -5);
  auto big = dd::read_session(parse(R"({"token":"t","exp_unix":9223372036854775808,"account_id":"a"})"));
  EXPECT_NE(big.error().message().find("invalid value: integer `9223372036854775808`, expected i64"),
            std::string::npos);
  auto wrong = dd::read_session(parse(R"({"token":"secret","exp_unix":1,"account_id":7})"));
  EXPECT_NE(wrong.error().message().find("invalid type: integer `7`, expected a string"), std::string::npos);
}

const char* kRequest =
    R"({"amount":"10","currency":"0xT","methodDetails":{"chainId":42431,"escrowContract":"0xE"},"recipient":"0xP"})";

// The request is given already base64url-encoded; extra is appended after its closing quote.
std::string challenge(std::string_view intent, std::string_view request, std::string_view extra = "") {
  return "Payment id=\"i\", realm=\"r\", method=\"tempo\", intent=\"" + std::string(intent) + "\", request=\"" +
         std::string(request) + "\"" + std::string(extra);
}

// Among a Bearer, a charge and a session challenge, only the session one whose request carries
// chainId 42431 is chosen, and its expires, escrow contract and amount are read back from it.
TEST(SessionChallenge, PicksTheTempoSessionChallengeForTheChain) {
  std::string header = "Bearer realm=\"x\", " + challenge("charge", b64url(kRequest)) + ", " +
                       challenge("session", b64url(kRequest), ", expires=\"2030-01-01T00:00:00Z\"");
  auto c = ss::parse_session_challenge(header, 42431);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->expires, "2030-01-01T00:00:00Z");
  EXPECT_EQ(ss::challenge_escrow_contract(c.value()).value(), "0xE");
  EXPECT_EQ(ss::require_amount(c->request_json).value(), 10u);
}

TEST(SessionChallenge, Refusals) {
  auto chain = [](const char* id) {
    return b64url(std::string(R"({"methodDetails":{"chainId":)") + id + "}}");
  };
  // A string chainId is listed as "a challenge with no chainId", while the numeric ones are listed
  // as eip155 ids.
  std::string two = challenge("session", chain("4217")) + ", " + challenge("session", chain("42431")) + ", " +
                    challenge("session", chain("\"1\""));
  EXPECT_EQ(ss::parse_session_challenge(two, 1).error().detail(),
            "no tempo/session challenge for eip155:1 (offered: eip155:4217, eip155:42431, a challenge with no "
            "chainId)");
  // A tempo session challenge with no request ends the parse with an error, even though a matching
  // one follows it.
  std::string undecodable = "Payment method=\"tempo\", intent=\"session\", " + challenge("session", chain("1"));
  EXPECT_EQ(ss::parse_session_challenge(undecodable, 1).error().detail(),
            "session challenge has an undecodable request");
  EXPECT_EQ(ss::parse_session_challenge("Basic x", 1).error().detail(), "no tempo/session challenge offered");
}

// The window is the earlier of expires and now plus 25 seconds: expires 10 seconds ahead gives now
// + 10, an hour ahead gives now + 25. An empty expires is an error quoting the empty value.
TEST(SessionChallenge, ValidBeforeWindow) {
  ss::SessionChallenge c;
  c.expires = "2024-01-01T00:00:10Z";
  EXPECT_EQ(ss::session_valid_before_at(c, 1704067200).value(), 1704067210u);
  c.expires = "2024-01-01T01:00:00Z";
  EXPECT_EQ(ss::session_valid_before_at(c, 1704067200).value(), 1704067225u);
  c.expires = "";
  EXPECT_EQ(ss::session_valid_before_at(c, 0).error().message(),
            "MPP session challenge has an unparseable `expires` value: ");
}

// parse_u128 takes a '+' sign and leading zeros but no surrounding whitespace, minus sign or
// exponent.
TEST(SessionChallenge, AmountsAndCredentialBytes) {
  EXPECT_EQ(ss::parse_u128("+7").value(), 7u);
  EXPECT_EQ(ss::parse_u128("007").value(), 7u);
  for (const char* bad : {"+", "-1", " 7", "7 ", ""}) EXPECT_FALSE(ss::parse_u128(bad).ok()) << bad;
  EXPECT_EQ(ss::parse_u128("1e3").error().message(), "expected an integer base-unit amount, got \"1e3\"");

  ss::SessionChallenge c;
  c.id = "i";
  c.request = "e30";
  // The credential is base64url JSON: challenge fields not set are empty strings, intent and
  // method are fixed, the payload passes through, and source is a did:pkh built from the chain and
  // address.
  auto cred = ss::build_credential(c, "0xabc", 42431, parse(R"({"channelId":"0x1","action":"voucher"})"));
  ASSERT_TRUE(cred.ok());
  auto bytes = crypto::base64_url_nopad_decode(cred.value());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
            R"({"challenge":{"description":"","expires":"","id":"i","intent":"session","method":"tempo",)"
            R"("realm":"","request":"e30"},"payload":{"action":"voucher","channelId":"0x1"},)"
            R"("source":"did:pkh:eip155:42431:0xabc"})");
}

TEST(Channel, DictionaryRoundTripAndAmountRules) {
  // A deposit of the largest u128 round-trips as a decimal string, while chain_id stays a number.
  ss::ChannelState c{"0x01", "0xT", "0xP", "0x02", "0xA", "0xE", ~u128(0), 5, 10, 42431};
  json::Value dict = ss::channel_state_json(c);
  EXPECT_EQ(json::to_text(dict),
            R"({"authorized_signer":"0xA","chain_id":42431,"channel_id":"0x01","cumulative_spent":"5",)"
            R"("deposit":"340282366920938463463374607431768211455","escrow_contract":"0xE","payee":"0xP",)"
            R"("per_call":"10","salt":"0x02","token":"0xT"})");
  auto back = ss::read_channel(dict);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->deposit, ~u128(0));
  EXPECT_EQ(back->chain_id, 42431u);
  // Unlike parse_u128, parse_base_units trims surrounding whitespace, including U+2003, before
  // accepting '+'; a decimal point fails with a message naming the field.
  EXPECT_EQ(ss::parse_base_units("\u2003 +12\n", "x").value(), 12u);
  EXPECT_EQ(ss::parse_base_units(" 1\t", "deposit").value(), 1u);
  EXPECT_EQ(ss::parse_base_units("12.0", "new_cumulative").error().message(),
            "new_cumulative must be a decimal base-unit amount as a string, got \"12.0\"");
  EXPECT_EQ(ss::read_channel(parse("[1]")).error().message(), "channel must be a dict from mpp_open/mpp_top_up");
}

// The highest of the matching amounts wins, the later among equals, with asset case ignored; an
// amount equal to max_amount is eligible. Only the numeric amount is noted, not the offer on
// another network.
TEST(CreditOffer, HighestCandidateOfAtLeastTwo) {
  ResolvedPayment p = resolved("x402", kEvmKey, "eip155:84532", "50000", "0xAbC");
  auto offers = parse(
      R"([{"network":"eip155:84532","asset":"0xabc","amount":"50000","id":1},
          {"network":"eip155:84532","asset":"0xABC","amount":"50000","id":2},
          {"network":"eip155:84532","asset":"0xabc","amount":"1000"},
          {"network":"eip155:1","asset":"0xabc","amount":"9"},
          {"network":"eip155:84532","asset":"0xabc","amount":5}])");
  std::vector<std::string> notes;
  CreditChoice choice = select_x402_credit_entry(p, *offers.if_array(), notes);
  ASSERT_TRUE(choice.offer.has_value());
  EXPECT_EQ(*choice.offer->find("id")->if_u64(), 2u);  // the later of equals
  EXPECT_EQ(notes, std::vector<std::string>{"eip155:84532/0xabc: amount \"\" is not an integer"});

  // A single candidate is never chosen, and it is not flagged as over the ceiling either.
  auto single = parse(R"([{"network":"eip155:84532","asset":"0xabc","amount":"1"}])");
  notes.clear();
  choice = select_x402_credit_entry(p, *single.if_array(), notes);
  EXPECT_FALSE(choice.offer.has_value());
  EXPECT_FALSE(choice.over_ceiling);
}

}  // namespace
}  // namespace velmora::rpc::payment
