/*
 * Sends a JSON-RPC body through a paid gateway: an unpaid POST first, then on a 402 a payment
 * header and exactly one paid re-send. Under MPP the header comes from the WWW-Authenticate
 * challenge; otherwise authorize_x402 builds it from the 402 body. run_payment_lane rejects
 * conflicting configuration and resolves payment. It then builds the URL from the lane gateway
 * base and the encoded network, calls pay_and_call, and parses the JSON-RPC result with any
 * receipt.
 */
#include "core/rpc/payment/lane.hpp"

#include <cctype>
#include <utility>

#include "core/rpc/payment/paid_send.hpp"
#include "core/rpc/payment/mpp.hpp"
#include "core/rpc/payment/x402.hpp"
#include "core/url/url.hpp"
#include "core/text.hpp"

namespace velmora::rpc::payment {

namespace {

// Sets only method, URL and body; the paid send adds its one header afterwards.
http::HttpRequest post_json(const std::string& url, const std::string& body) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  return request;
}


}  // namespace

rt::Task<Result<PaidResponse>> pay_and_call(std::shared_ptr<http::HttpClient> client,
                                            ResolvedPayment resolved, std::string url,
                                            std::string body) {
  // A URL the transport cannot use fails like any other send.
  auto parsed = url::Url::parse(url);
  // An unparsable URL becomes an HTTP failure of kind Other with the text "builder error", not a
  // configuration error.
  if (!parsed.ok()) {
    co_return SdkError::http(HttpFailure{"builder error", std::string(), false, HttpKind::Other});
  }
  // Both sends use this normalised href, so the paid request targets the same URL as the unpaid
  // one.
  const std::string href = parsed->href();

  auto unpaid = co_await client->send(post_json(href, body));
  if (!unpaid.ok()) co_return std::move(unpaid).error();
  // Any status other than 402, including 4xx and 5xx, is returned as a response without a receipt;
  // only an unreadable body turns into an HTTP error.
  if (unpaid->status != 402) {
    if (unpaid->body_error) co_return SdkError::http(std::move(*unpaid->body_error));
    co_return PaidResponse{unpaid->text(), std::nullopt, unpaid->status};
  }

  std::optional<std::string> challenge = printable_header(*unpaid, "www-authenticate");
  // An unreadable 402 body aborts even under MPP, which reads only the header.
  if (unpaid->body_error) co_return SdkError::http(std::move(*unpaid->body_error));
  std::string challenge_body = unpaid->text();

  std::optional<PaymentHeader> header;
  if (resolved.scheme == PaymentScheme::Mpp) {
    if (!challenge) {
      co_return SdkError::payment_unsupported("MPP 402 without a WWW-Authenticate header");
    }
    auto h = authorize_mpp(resolved, *challenge);
    if (!h.ok()) co_return std::move(h).error();
    header = std::move(h).value();
  } else {
    auto h = co_await authorize_x402(client, resolved, std::move(challenge_body));
    if (!h.ok()) co_return std::move(h).error();
    header = std::move(h).value();
  }

  // The paid re-send: exactly once, whatever happens.
  http::HttpRequest paid_request = post_json(href, body);
  paid_request.headers.emplace_back(ascii_lower(header->header_name()), header->header_value());
  // After this point only paid_request carries the credential.
  header.reset();
  auto paid = co_await send_paid(client, std::move(paid_request));
  if (!paid.ok()) co_return std::move(paid).error();

  // Any 2xx counts as paid. The receipt stays empty when the payment-receipt header is missing or
  // not printable.
  if (paid->status >= 200 && paid->status <= 299) {
    std::optional<PaymentReceipt> receipt;
    if (auto value = printable_header(*paid, "payment-receipt")) receipt = parse_receipt(*value);
    // The gateway answered 2xx: the payment went through, so a lost body is
    // an unknown outcome, never a retryable transport error.
    if (paid->body_error) co_return SdkError::payment_indeterminate();
    co_return PaidResponse{paid->text(), std::move(receipt), paid->status};
  }
  // On a non-2xx paid answer, the body text (empty if unreadable) goes to enrich_rejection along
  // with the status.
  std::string text = paid->body_error ? std::string() : paid->text();
  co_return SdkError::payment_rejected(paid->status, enrich_rejection(resolved, text));
}

}  // namespace velmora::rpc::payment

namespace velmora::rpc {

rt::Task<Result<RpcResultWithReceipt>> run_payment_lane(RpcApiClient client, std::string method,
                                                        std::optional<json::Value> params,
                                                        std::optional<std::string> network,
                                                        std::optional<std::string> endpoint_url) {
  // The checks run in this order: per-call URL, client-wide URL, network, payment configuration.
  // Each fails with a Config error before anything is resolved or sent.
  if (endpoint_url) {
    co_return SdkError::config(
        "`endpoint_url` and a payment lane are mutually exclusive: a self-authenticating URL "
        "does not use per-request payment");
  }
  if (client.endpoint_url) {
    co_return SdkError::config(
        "a client-wide `endpoint_url` and a payment lane are mutually exclusive: configure one "
        "or the other");
  }
  if (!network) {
    co_return SdkError::config(
        "the payment lane requires `network` (the query chain, e.g. \"base-sepolia\" or "
        "\"solana-mainnet\")");
  }
  if (!client.payment) co_return SdkError::config("no payment lane configured");

  auto resolved = payment::resolve_payment(client);
  if (!resolved.ok()) co_return std::move(resolved).error();

  std::string body = request_body(method, params);
  // An empty network, or one that path_segment rejects, returns its error before any request is
  // made.
  Result<std::string> segment = url::path_segment("network", *network);
  if (!segment.ok()) co_return std::move(segment).error();
  // For example, network "base-sepolia" gives "<lane gateway base>/base-sepolia".
  std::string url = payment::lane_gateway_base(resolved.value()) + "/" + segment.value();

  auto paid = co_await payment::pay_and_call(client.config->keyless_client,
                                             std::move(resolved).value(), std::move(url),
                                             std::move(body));
  if (!paid.ok()) co_return std::move(paid).error();
  // The status is passed along because pay_and_call returns non-402 error statuses as ordinary
  // responses.
  auto result = parse_rpc(paid->body, paid->status);
  if (!result.ok()) co_return std::move(result).error();
  co_return RpcResultWithReceipt{std::move(result).value(), std::move(paid->receipt)};
}

}  // namespace velmora::rpc
