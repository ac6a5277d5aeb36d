// The one paid-send rule through the coroutine roads that carry it: a 3xx is
// the end of the call, and an escrow post that may have gone through reports
// the channel it would have made.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/crypto/codec.hpp"
#include "core/json/value.hpp"
#include "core/rpc/payment/paid_send.hpp"
#include "core/rpc/payment/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "http/test_server.hpp"

namespace velmora::rpc::payment {
namespace {

// Fixed opening of every PaymentIndeterminate display here; the context and the gateway's status
// follow, each after "; ".
const std::string kFixed =
    "payment result indeterminate: request sent but response lost \xE2\x80\x94 do not blindly retry (may have "
    "been charged)";

// Client with default options; the test fails if creation does.
std::shared_ptr<http::HttpClient> client() {
  auto c = http::HttpClient::create(http::HttpClientOptions{});
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// A 307 after the credential is sent may mean the payment was taken, so it ends as indeterminate
// with the context and status, and seen staying 1 shows the Location was never requested.
TEST(PaidSend, ARedirectEndsTheCallAndIsNeverFollowed) {
  std::atomic<int> seen{0};
  testsrv::Server server([&](testsrv::Conn& c, const testsrv::Request&) {
    ++seen;
    c.respond(307, "", {{"Location", "/paid"}});
  });
  http::HttpRequest request;
  request.method = "POST";
  request.url = server.url("/paid");
  request.headers.emplace_back("payment-signature", "credential");
  PaidOutcome outcome;
  outcome.context = "channel 0x01";
  auto r = rt::block_on(send_paid(client(), std::move(request), std::move(outcome)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().which(), SdkError::Case::PaymentIndeterminate);
  EXPECT_EQ(r.error().display(),
            kFixed + "; channel 0x01; the gateway answered status 307, a redirect that is not followed");
  EXPECT_EQ(seen.load(), 1);
}

TEST(PaidSend, AnOpenAnsweredWithAnErrorCarriesTheWouldBeChannel) {
  const std::string request =
      R"({"amount":"10","currency":"0x20c0000000000000000000000000000000000001","recipient":"0xabababababababababababababababababababab",)"
      R"("methodDetails":{"chainId":42431,"escrowContract":"0xcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"}})";
  const std::string challenge = "Payment id=\"ch-1\", realm=\"gw\", method=\"tempo\", intent=\"session\", request=\"" +
                                crypto::base64_url_nopad(crypto::as_bytes(request)) +
                                "\", expires=\"2099-01-01T00:00:00Z\"";
  // Without an authorization header the server issues the session challenge; the paid open that
  // follows gets a 500.
  testsrv::Server server([&](testsrv::Conn& c, const testsrv::Request& r) {
    if (r.header("authorization") == nullptr) {
      c.respond(402, "", {{"WWW-Authenticate", challenge}});
    } else {
      c.respond(500, "boom");
    }
  });
  PaymentConfig config;
  config.scheme = "mpp";
  config.key = "0x" + std::string(64, '1');
  config.pay_network = "eip155:42431";
  config.asset = "0x20c0000000000000000000000000000000000001";
  config.max_amount = "1000000";
  config.base_url_override = server.url("/");
  auto resolved = ResolvedPayment::from_config(config);
  ASSERT_TRUE(resolved.ok());

  // The open with deposit 1000 posts the escrow request and gets the 500, so the error must carry
  // the channel id, the channel dictionary and the amount a later reconciliation needs, and its
  // display names that channel.
  auto r = rt::block_on(session::open(client(), std::move(resolved).value(), 1000));
  ASSERT_FALSE(r.ok());
  const SdkError& e = r.error();
  ASSERT_EQ(e.which(), SdkError::Case::PaymentIndeterminate) << e.display();
  const PaymentReconcile& rec = e.reconcile();
  ASSERT_TRUE(rec.channel_id && rec.channel && rec.amount);
  EXPECT_EQ(*rec.amount, "1000");
  EXPECT_EQ(*rec.channel->find("channel_id")->if_string(), *rec.channel_id);
  EXPECT_EQ(*rec.channel->find("deposit")->if_string(), "1000");
  EXPECT_EQ(e.display(), kFixed + "; channel " + *rec.channel_id + "; the gateway answered status 500");
}

}  // namespace
}  // namespace velmora::rpc::payment
