/*
 * Tests authorize_x402_svm against a local HTTP server standing in for a Solana JSON-RPC node. The
 * function reads the mint account for its owning program and decimals, fetches the latest
 * blockhash, then builds and signs the transfer, returning credential JSON in standard base64. The
 * known-answer test checks exact transaction bytes and exact request bodies. The error table
 * checks offer validation and RPC failures by message prefix, and an unreachable node gives an
 * Http error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "../crypto/payment_vectors.hpp"
#include "../http/test_server.hpp"
#include "core/crypto/codec.hpp"
#include "core/http/client.hpp"
#include "core/rpc/payment/svm_pay.hpp"
#include "core/runtime/runtime.hpp"
#include "fixture.hpp"

namespace {

namespace pay = velmora::rpc::payment;
using paytest::parse;
using velmora::SdkError;
using velmora::payment::SignerKind;

// Creates a new client per call with a JSON content type; value() assumes creation succeeds.
std::shared_ptr<velmora::http::HttpClient> client() {
  velmora::http::HttpClientOptions o;
  o.default_headers = {{"content-type", "application/json"}};
  return velmora::http::HttpClient::create(std::move(o)).value();
}

// What the node answers to getAccountInfo and getLatestBlockhash.
struct Replies {
  // OWNER, the decimals entry and HASH are placeholders that tests swap for vector values.
  std::string account = R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":1},"value":{"owner":"OWNER","data":{"parsed":{"info":{"decimals":6}}}}}})";
  std::string blockhash = R"({"jsonrpc":"2.0","id":1,"result":{"value":{"blockhash":"HASH","lastValidBlockHeight":9}}})";
  // Applies only to the getAccountInfo reply; the blockhash reply is always 200.
  int account_status = 200;
};

// A Solana node answering from its replies, which are fixed before its
// server thread starts.
struct Node {
  // Declared before server so it is initialized before the server thread starts; it is const so
  // nothing changes it while that thread reads it.
  const Replies replies;
  testsrv::Server server{[this](testsrv::Conn& c, const testsrv::Request& r) {
    // Requests are told apart by a substring of the body; anything else gets the blockhash reply.
    if (r.body.find("getAccountInfo") != std::string::npos)
      c.respond(replies.account_status, replies.account);
    else
      c.respond(200, replies.blockhash);
  }};
  explicit Node(Replies r = {}) : replies(std::move(r)) {}
};

TEST(SvmPay, KnownTransactionAndExactReads) {
  const auto& v = vec::kSvmTransfer[0];
  Replies replies;
  // The counts 5, 12 and 4 are the lengths of the placeholder texts being replaced.
  replies.account.replace(replies.account.find("OWNER"), 5, v.token_program);
  replies.account.replace(replies.account.find("\"decimals\":6"), 12, "\"decimals\":" + std::to_string(v.decimals));
  replies.blockhash.replace(replies.blockhash.find("HASH"), 4, v.blockhash);
  Node node(std::move(replies));
  // The memo is stored as hex and placed in the offer as raw text.
  auto memo = velmora::crypto::hex_decode(v.memo_hex).value();
  const std::string offer = std::string(R"({"network":"solana:x","asset":"a","amount":")") + std::to_string(v.amount) +
                            R"(","payTo":")" + v.pay_to + R"(","extra":{"feePayer":")" + v.fee_payer +
                            R"(","memo":")" + std::string(memo.begin(), memo.end()) + "\"}}";
  // The URL path must match the target checked below.
  auto res = paytest::resolved(SignerKind::Svm, v.key, "solana:x", v.mint, 0, node.server.url("/rpc"));
  // The 2 passed here comes back as x402Version in the credential.
  auto r = velmora::rt::block_on(pay::authorize_x402_svm(client(), res, 2, parse(offer)));
  ASSERT_TRUE(r.ok()) << r.error().display();

  // false selects padded standard base64, the credential's encoding for this scheme.
  auto cred = parse(paytest::decode_credential(r.value(), false));
  auto tx = velmora::crypto::hex_decode(v.tx_hex).value();
  EXPECT_EQ(*cred.pointer("/payload/transaction")->if_string(), velmora::crypto::base64_std(tx));
  // The offer is echoed whole as accepted.
  EXPECT_EQ(*cred.find("accepted"), parse(offer));
  EXPECT_EQ(*cred.find("x402Version")->if_u64(), 2u);

  auto reqs = node.server.requests();
  // Exactly two calls are made, the mint account first and the blockhash second, both at finalized
  // commitment.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/rpc");
  EXPECT_EQ(reqs[0].body, std::string(R"({"id":1,"jsonrpc":"2.0","method":"getAccountInfo","params":[")") + v.mint +
                              R"(",{"commitment":"finalized","encoding":"jsonParsed"}]})");
  EXPECT_EQ(reqs[1].body,
            R"({"id":1,"jsonrpc":"2.0","method":"getLatestBlockhash","params":[{"commitment":"finalized"}]})");
  // No authorization header is sent to the node.
  EXPECT_EQ(reqs[0].header("authorization"), nullptr);
}

TEST(SvmPay, RandomMemoWhenTheOfferHasNone) {
  const auto& v = vec::kSvmTransfer[0];
  Replies replies;
  replies.account.replace(replies.account.find("OWNER"), 5, v.token_program);
  replies.blockhash.replace(replies.blockhash.find("HASH"), 4, v.blockhash);
  Node node(std::move(replies));
  // The memo is a number, not a string, so a memo is generated instead; the amount is the u64
  // maximum, which is accepted.
  const std::string offer = std::string(R"({"amount":"18446744073709551615","payTo":")") + v.pay_to +
                            R"(","extra":{"feePayer":")" + v.fee_payer + R"(","memo":7}})";
  auto res = paytest::resolved(SignerKind::Svm, v.key, "solana:x", v.mint, 0, node.server.url("/"));
  // Two runs with identical inputs must still differ.
  auto a = velmora::rt::block_on(pay::authorize_x402_svm(client(), res, 1, parse(offer)));
  auto b = velmora::rt::block_on(pay::authorize_x402_svm(client(), res, 1, parse(offer)));
  ASSERT_TRUE(a.ok()) << a.error().display();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a.value(), b.value());  // a fresh 32-digit memo each time
}

// Each row runs against its own node, and every row is a Config error. The message is matched as a
// prefix, so the not-JSON row accepts any parser detail after the colon.
TEST(SvmPay, Errors) {
  const auto& v = vec::kSvmTransfer[0];
  struct Case {
    const char* name;
    std::string offer;
    std::string account;
    std::string blockhash;
    int status;
    bool with_url;
    std::string message;
  };
  const std::string good_offer = std::string(R"({"amount":"1","payTo":"p","extra":{"feePayer":"f"}})");
  const std::string good_account = Replies().account;
  const std::string good_hash = Replies().blockhash;
  const std::string mint = v.mint;
  // An amount must be a decimal string within u64. The 429 reply with an error body is reported as
  // the mint not being found, and a null account value leaves the owner unreadable; decimals of
  // 256, or decimals given as text, are rejected.
  const Case cases[] = {
      {"no payTo", R"({"amount":"1","extra":{"feePayer":"f"}})", good_account, good_hash, 200, true,
       "x402 Solana entry missing payTo"},
      {"no fee payer", R"({"amount":"1","payTo":"p"})", good_account, good_hash, 200, true,
       "x402 Solana entry missing extra.feePayer"},
      {"no amount", R"({"amount":1,"payTo":"p","extra":{"feePayer":"f"}})", good_account, good_hash, 200, true,
       "x402 Solana entry missing amount"},
      {"amount 2^64", R"({"amount":"18446744073709551616","payTo":"p","extra":{"feePayer":"f"}})", good_account,
       good_hash, 200, true, "x402 Solana amount \"18446744073709551616\" is not a valid u64 base-unit integer"},
      {"no endpoint", good_offer, good_account, good_hash, 200, false, "x402/Solana requires a resolved Solana RPC URL"},
      {"not JSON", good_offer, "<html>", good_hash, 200, true, "could not parse the Solana RPC response as JSON: "},
      {"rpc error, 429", good_offer, R"({"jsonrpc":"2.0","id":1,"error":{"code":429,"message":"slow down"}})",
       good_hash, 429, true, "Solana mint " + mint + " was not found (asset may be wrong for this network)"},
      {"null account", good_offer, R"({"result":{"value":null}})", good_hash, 200, true,
       "could not read the owning program of mint " + mint},
      {"decimals 256", good_offer, R"({"result":{"value":{"owner":"o","data":{"parsed":{"info":{"decimals":256}}}}}})",
       good_hash, 200, true, "could not read decimals of mint " + mint},
      {"decimals text", good_offer, R"({"result":{"value":{"owner":"o","data":{"parsed":{"info":{"decimals":"6"}}}}}})",
       good_hash, 200, true, "could not read decimals of mint " + mint},
      {"no blockhash", good_offer, good_account, R"({"result":{}})", 200, true,
       R"(could not read blockhash from Solana RPC: {"result":{}})"},
  };
  for (const auto& c : cases) {
    // Brace initialization fills Replies in field order: account, blockhash, then status.
    Node node({c.account, c.blockhash, c.status});
    std::optional<std::string> url;
    // Without a URL the resolved payment has no endpoint, which is what the no-endpoint row needs.
    if (c.with_url) url = node.server.url("/");
    auto res = paytest::resolved(SignerKind::Svm, v.key, "solana:x", v.mint, 0, url);
    auto r = velmora::rt::block_on(pay::authorize_x402_svm(client(), res, 1, parse(c.offer)));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().which(), SdkError::Case::Config) << c.name;
    // rfind at position 0 returns 0 only when the message starts with the expected text.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.name << ": " << r.error().message();
  }
  // A node that cannot be reached is a transport error.
  auto res = paytest::resolved(SignerKind::Svm, v.key, "solana:x", v.mint, 0, std::string("http://127.0.0.1:1/"));
  auto r = velmora::rt::block_on(pay::authorize_x402_svm(client(), res, 1, parse(good_offer)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().which(), SdkError::Case::Http);
}

}  // namespace
