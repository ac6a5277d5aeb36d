/*
 * Checks the x402 path one function at a time: choosing an offer from an accepts list against the
 * signer's network, asset and max_amount, the refusal text built from the offered menu and its
 * skip notes, the signed EVM header against fixed vectors, the header's config errors and
 * validBefore window, and the shortening of a gateway's rejection body. Offers are written as JSON
 * text by offer() and parsed before each call. Coroutine entry points run through block_on with a
 * null client, and every such case here ends in a refusal.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/crypto/codec.hpp"
#include "core/rpc/payment/x402.hpp"
#include "core/runtime/runtime.hpp"
#include "fixture.hpp"

namespace {

#include "credential_vectors.inc"

namespace pay = velmora::rpc::payment;
using paytest::parse;
using paytest::resolved;
using velmora::SdkError;
using velmora::payment::SignerKind;

// Signer key for every payment resolved here except the known-answer vectors, which bring their
// own.
constexpr const char* kKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// Mixed-case asset; the table also spells it in lowercase to show that matching ignores letter
// case, while the menu keeps each offer's own spelling.
constexpr const char* kUsdc = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";

// EVM payment on eip155:84532 for kUsdc in which only the ceiling varies.
pay::ResolvedPayment evm(pay::u128 max_amount) {
  return resolved(SignerKind::Evm, kKey, "eip155:84532", kUsdc, max_amount);
}

// amount_json is spliced in raw, so a quoted argument gives a JSON string amount and a bare one
// gives a JSON number, which selection notes as not an integer.
std::string offer(const std::string& network, const std::string& asset, const std::string& amount_json,
                  const std::string& extra = R"({"name":"USDC","version":"2"})") {
  return R"({"network":")" + network + R"(","asset":")" + asset + R"(","amount":)" + amount_json +
         R"(,"payTo":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","extra":)" + extra + "}";
}

// Worked rows: amounts 7, 5, 5 under ceiling 10 choose index 1, the earlier 5, though its asset is
// lowercase; under ceiling 5 the 5 is chosen, since equality is allowed, yet cheapest_over still
// reports 7; under ceiling 4 nothing is chosen and both offers are noted as exceeding it.
TEST(SelectX402Entry, Table) {
  const std::string lower = "0x036cbd53842c5426634e7929541ec2318f3dcf7e";
  struct Case {
    const char* name;
    std::vector<std::string> offers;
    pay::u128 max;
    int chosen;  // index or -1
    // Expected describe_offered text, checked only when nothing is chosen.
    std::string menu;
    std::optional<std::string> cheapest_over;
  };
  const std::string net = "eip155:84532";
  // Another network or asset is passed over without a note, and an entry with neither is left out
  // of the menu. Numeric, negative or missing amounts are noted as not integers, and extra.name
  // GatewayWalletBatched is skipped as a nanopayment although 9 is under the ceiling.
  const Case cases[] = {
      {"empty", {}, 10, -1, "[]", std::nullopt},
      {"cheapest wins, earlier among equals",
       {offer(net, kUsdc, "\"7\""), offer(net, lower, "\"5\""), offer(net, kUsdc, "\"5\"")}, 10, 1,
       "", std::nullopt},
      {"other network or asset leaves no note",
       {offer("eip155:8453", kUsdc, "\"1\""), offer(net, "0xdead", "\"1\""), R"({"amount":"1"})"}, 10, -1,
       "[eip155:8453/0x036CbD53842c5426634e7929541eC2318f3dCF7e, eip155:84532/0xdead]", std::nullopt},
      {"all above the ceiling", {offer(net, kUsdc, "\"5\""), offer(net, kUsdc, "\"7\"")}, 4, -1,
       "[eip155:84532/" + std::string(kUsdc) + ", eip155:84532/" + kUsdc + "]; skipped: [eip155:84532/" + kUsdc +
           ": amount 5 exceeds max_amount 4, eip155:84532/" + kUsdc + ": amount 7 exceeds max_amount 4]",
       "5"},
      {"equal to the ceiling is eligible", {offer(net, kUsdc, "\"5\""), offer(net, kUsdc, "\"7\"")}, 5, 0, "",
       "7"},
      {"unreadable amounts and nanopayments",
       {offer(net, kUsdc, "5"), offer(net, lower, "\"-1\""), R"({"network":"eip155:84532","asset":")" + lower + "\"}",
        offer(net, kUsdc, "\"9\"", R"({"name":"GatewayWalletBatched"})")},
       10, -1,
       "[eip155:84532/" + std::string(kUsdc) + ", eip155:84532/" + lower + ", eip155:84532/" + lower +
           ", eip155:84532/" + kUsdc + "]; skipped: [eip155:84532/" + kUsdc + ": amount \"\" is not an integer, " +
           "eip155:84532/" + lower + ": amount \"-1\" is not an integer, eip155:84532/" + lower +
           ": amount \"\" is not an integer, eip155:84532/" + kUsdc + ": GatewayWalletBatched (nanopayment)]",
       std::nullopt},
  };
  for (const auto& c : cases) {
    velmora::json::Value::Array offers;
    for (const auto& o : c.offers) offers.push_back(parse(o));
    std::vector<std::string> notes;
    // notes gathers one reason per matching offer passed over; describe_offered must get this same
    // vector to print the skipped part.
    auto chosen = pay::select_x402_entry(evm(c.max), offers, notes);
    if (c.chosen < 0) {
      EXPECT_FALSE(chosen) << c.name;
      EXPECT_EQ(pay::describe_offered(offers, notes), c.menu) << c.name;
    } else {
      ASSERT_TRUE(chosen) << c.name;
      EXPECT_EQ(*chosen, offers[static_cast<std::size_t>(c.chosen)]) << c.name;
    }
    // Checked on every row, chosen or not.
    auto over = pay::cheapest_over_ceiling(evm(c.max), offers);
    EXPECT_EQ(over ? std::optional<std::string>(velmora::crypto::format_u128(*over)) : std::nullopt,
              c.cheapest_over)
        << c.name;
  }
}

// Both offers exceed ceiling 4, so the detail names the cheapest, 5, then appends the same menu
// and notes describe_offered gives.
TEST(AuthorizeX402, RefusalsNameTheMenu) {
  const std::string body = R"({"x402Version":2,"accepts":[)" + offer("eip155:84532", kUsdc, "\"5\"") + "," +
                           offer("eip155:84532", kUsdc, "\"7\"") + "]}";
  auto r = velmora::rt::block_on(pay::authorize_x402(nullptr, evm(4), body));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().which(), SdkError::Case::PaymentUnsupported);
  EXPECT_EQ(r.error().detail(),
            "every offer for eip155:84532/" + std::string(kUsdc) +
                " is above max_amount 4; the cheapest is 5 base units \xE2\x80\x94 raise max_amount to at least "
                "that. Full menu: [eip155:84532/" + kUsdc + ", eip155:84532/" + kUsdc + "]; skipped: [eip155:84532/" +
                kUsdc + ": amount 5 exceeds max_amount 4, eip155:84532/" + kUsdc + ": amount 7 exceeds max_amount 4]");

  // An array body is not reported as unparseable: the detail is only the empty menu.
  auto none = velmora::rt::block_on(pay::authorize_x402(nullptr, evm(4), R"([1,[]])"));
  EXPECT_EQ(none.error().detail(), "[]");

  // Non-JSON text, a missing or repeated x402Version and a negative version all share the
  // unparseable prefix and report a line and column.
  for (const char* bad : {"<html>", R"({"accepts":[]})", R"({"x402Version":1,"x402Version":1,"accepts":[]})",
                          R"({"x402Version":-1,"accepts":[]})"}) {
    auto e = velmora::rt::block_on(pay::authorize_x402(nullptr, evm(4), bad));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().which(), SdkError::Case::PaymentUnsupported);
    EXPECT_EQ(e.error().detail().rfind("an unparseable x402 challenge (invalid JSON: ", 0), 0u) << bad;
    EXPECT_NE(e.error().detail().find(" at line 1 column "), std::string::npos) << e.error().detail();
  }
  auto missing = velmora::rt::block_on(pay::authorize_x402(nullptr, evm(4), R"({"accepts":[]})"));
  EXPECT_NE(missing.error().detail().find("missing field `x402Version`"), std::string::npos);
}

// The offer's network "x" and asset "y" match nothing, yet the refusal is about the signer kind.
TEST(AuthorizeX402, TempoSignerCannotPay) {
  auto tempo = resolved(SignerKind::Tempo, kKey, "eip155:84532", kUsdc, 10);
  auto r = velmora::rt::block_on(pay::authorize_x402_selected(nullptr, tempo, 2, parse(offer("x", "y", "\"1\""))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "no supported payment option matched the selector; offered: a Tempo signer cannot pay an x402 "
            "challenge (use the MPP scheme)");
}

// Each vector fixes key, network, asset, version, offer and nonce; with kFixedNow the header must
// match exactly, so any change in field order, encoding or signing shows here.
TEST(AuthorizeX402Evm, KnownAnswers) {
  for (const auto& c : kEvmCredentials) {
    auto res = resolved(SignerKind::Evm, c.key, c.pay_network, c.asset, 0);
    std::array<std::uint8_t, 32> nonce{};
    ASSERT_TRUE(velmora::crypto::hex_decode_into(c.nonce_hex, nonce));
    auto header = pay::authorize_x402_evm_at(res, c.version, parse(c.offer_json), kFixedNow, nonce);
    ASSERT_TRUE(header.ok()) << header.error().display();
    EXPECT_EQ(header.value(), c.header) << c.offer_json;
  }
}

// Every row must fail as Config with its exact text. An empty chain id and trailing letters both
// fail; extra.version given as a number counts as missing; a trailing space or 2^128, one past the
// u128 range, makes the amount invalid. Offers naming network "n" and asset "a" still reach these
// field checks.
TEST(AuthorizeX402Evm, ConfigErrors) {
  const std::string good = offer("eip155:84532", kUsdc, "\"5\"");
  struct Case {
    std::string pay_network;
    std::string offer;
    const char* message;
  };
  const Case cases[] = {
      {"eip155:", good, "pay_network must be an eip155 CAIP-2 id for x402/EVM, got \"eip155:\""},
      {"eip155:1x", good, "pay_network must be an eip155 CAIP-2 id for x402/EVM, got \"eip155:1x\""},
      {"eip155:1", offer("n", "a", "\"5\"", R"({"version":"2"})"), "x402 EVM entry missing extra.name"},
      {"eip155:1", offer("n", "a", "\"5\"", R"({"name":"USDC","version":2})"), "x402 EVM entry missing extra.version"},
      {"eip155:1", R"({"amount":"5","extra":{"name":"a","version":"b"}})", "x402 entry missing payTo"},
      {"eip155:1", offer("n", "a", "\"5 \""), "x402 entry missing/invalid amount"},
      {"eip155:1", offer("n", "a", "\"340282366920938463463374607431768211456\""), "x402 entry missing/invalid amount"},
  };
  for (const auto& c : cases) {
    auto res = resolved(SignerKind::Evm, kKey, c.pay_network, kUsdc, 100);
    auto r = pay::authorize_x402_evm(res, 2, parse(c.offer));
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().which(), SdkError::Case::Config);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A malformed key is the signer's error, and its text never shows.
  auto res = resolved(SignerKind::Evm, "0xnot-a-key-secret", "eip155:1", kUsdc, 100);
  auto r = pay::authorize_x402_evm(res, 2, parse(good));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().find("not-a-key-secret"), std::string::npos);
}

// validBefore is now plus maxTimeoutSeconds only when that member is a non-negative integer; a
// string, negative, fraction or absent member falls back to 60 seconds, so 1000 gives 1060. The
// largest u64 timeout fits at now 0 but overflows at now 1, which must fail as Config rather than
// wrap.
TEST(AuthorizeX402Evm, TimeoutWindow) {
  auto res = evm(100);
  std::array<std::uint8_t, 32> nonce{};
  struct Case {
    const char* timeout_member;
    std::uint64_t now;
    std::optional<std::string> valid_before;
  };
  const Case cases[] = {
      {R"("maxTimeoutSeconds":300,)", 1000, "1300"},
      {R"("maxTimeoutSeconds":"300",)", 1000, "1060"},
      {R"("maxTimeoutSeconds":-5,)", 1000, "1060"},
      {R"("maxTimeoutSeconds":1.5,)", 1000, "1060"},
      {"", 1000, "1060"},
      {R"("maxTimeoutSeconds":18446744073709551615,)", 0, "18446744073709551615"},
      {R"("maxTimeoutSeconds":18446744073709551615,)", 1, std::nullopt},  // would wrap
  };
  for (const auto& c : cases) {
    const std::string o = std::string("{") + c.timeout_member +
                          R"("amount":"5","payTo":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","extra":{"name":"USDC","version":"2"}})";
    auto r = pay::authorize_x402_evm_at(res, 2, parse(o), c.now, nonce);
    if (!c.valid_before) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().which(), SdkError::Case::Config);
      continue;
    }
    ASSERT_TRUE(r.ok()) << o;
    auto cred = parse(paytest::decode_credential(r.value(), false));
    EXPECT_EQ(*cred.pointer("/payload/authorization/validBefore")->if_string(), *c.valid_before) << o;
  }
}

// Both strings give "error: message", or one copy when equal; either alone gives that one, and a
// non-string message is ignored. An empty error, a non-object, or text after the object other than
// whitespace returns the body unchanged.
TEST(EnrichRejection, Table) {
  struct Case {
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {R"({"error":"insufficient_funds","message":"insufficient_funds"})", "insufficient_funds"},
      {R"({"error":"bad","message":"nonce used"})", "bad: nonce used"},
      {R"({"message":"only message"})", "only message"},
      {R"({"error":"only error","message":5})", "only error"},
      {R"({"error":""})", R"({"error":""})"},
      {R"(["error"])", R"(["error"])"},
      {"{\"error\":\"x\"} \n", "x"},
      {R"({"error":"x"} trailing)", R"({"error":"x"} trailing)"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pay::enrich_rejection(evm(1), c.body), c.text) << c.body;
  }
  // Only a Tempo signer gets the clock hint appended.
  auto tempo = resolved(SignerKind::Tempo, kKey, "eip155:4217", kUsdc, 1);
  EXPECT_EQ(pay::enrich_rejection(tempo, "expired"),
            "expired (if this persists, check the system clock \xE2\x80\x94 Tempo payment windows are ~25s)");
}

}  // namespace
