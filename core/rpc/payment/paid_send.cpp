/*
 * Sends a credential-bearing request once and sorts its failures. A transport error that proves
 * nothing was written stays a plain error; any other send failure, and any 3xx answer, becomes
 * PaymentIndeterminate carrying the PaidOutcome's context and reconcile data. paid_text then turns
 * a received paid response into body text or an Api error.
 */
#include "core/rpc/payment/paid_send.hpp"

#include <utility>

namespace velmora::rpc::payment {

namespace {

// A failure that the transport proves happened before any byte of the
// request was written.
bool never_sent(const SdkError& e) {
  return e.which() == SdkError::Case::Http && e.http_failure().never_sent;
}

}  // namespace

// The context and detail are joined with "; " only when both are non-empty. For example, "escrow
// open" and "status 500" give "escrow open; status 500", while an empty context gives the detail
// alone.
SdkError PaidOutcome::indeterminate(std::string_view detail) const {
  std::string text = context;
  if (!detail.empty()) {
    if (!text.empty()) text += "; ";
    text += detail;
  }
  return SdkError::payment_indeterminate(std::move(text), reconcile);
}

rt::Task<Result<http::HttpResponse>> send_paid(std::shared_ptr<http::HttpClient> client,
                                               http::HttpRequest request, PaidOutcome outcome) {
  // A fresh connection and no redirect following keep the transport from re-sending the request or
  // carrying the credential to another URL.
  request.fresh_connection = true;
  request.follow_redirects = false;
  Result<http::HttpResponse> sent = co_await client->send(std::move(request));
  if (!sent.ok()) {
    // Only a proven never-sent failure passes through unchanged, so only it can be retried as an
    // ordinary Http error.
    if (never_sent(sent.error())) co_return sent;
    co_return outcome.indeterminate();
  }
  const std::uint16_t status = sent->status;
  if (status >= 300 && status <= 399) {
    co_return outcome.indeterminate("the gateway answered status " + std::to_string(status) +
                                    ", a redirect that is not followed");
  }
  co_return sent;
}

rt::Task<Result<http::HttpResponse>> send_paid(std::shared_ptr<http::HttpClient> client,
                                               http::HttpRequest request) {
  return send_paid(std::move(client), std::move(request), PaidOutcome{});
}

Result<std::string> paid_text(const http::HttpResponse& response) {
  // A lost body is checked before the status, so it is PaymentIndeterminate even when the status
  // is not 2xx.
  if (response.body_error) return SdkError::payment_indeterminate();
  std::string text = response.text();
  if (response.status < 200 || response.status > 299) return SdkError::api(response.status, std::move(text));
  return text;
}

}  // namespace velmora::rpc::payment
