// Sending a request that carries a payment credential, a signed transaction
// or may draw credits: the one rule every such road follows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/runtime/task.hpp"

namespace velmora::rpc::payment {

// What an unknown outcome of one paid request tells the caller: a context
// for the message (never a secret) and what it needs to reconcile.
struct PaidOutcome {
  std::string context;
  PaymentReconcile reconcile;

  // PaymentIndeterminate with the context, then `detail`, after the fixed text.
  SdkError indeterminate(std::string_view detail = {}) const;
};

// Sends `request` exactly once: on a fresh connection that is closed after
// it, following no redirect, never re-sent by the transport. Only a request
// that the transport proves never left (HttpFailure::never_sent: a refused
// URL or header value, a refused connection) fails plainly. Any other
// failure, a response cut inside its head included, may have been charged
// and is PaymentIndeterminate, never a retryable Http; so is a 3xx answer
// (the credential reached the server), with the status in the message.
// Every other answer is the caller's to judge.
// (No default argument: GCC 12 destroys a coroutine's defaulted argument twice.)
rt::Task<Result<http::HttpResponse>> send_paid(std::shared_ptr<http::HttpClient> client,
                                               http::HttpRequest request, PaidOutcome outcome);
rt::Task<Result<http::HttpResponse>> send_paid(std::shared_ptr<http::HttpClient> client,
                                               http::HttpRequest request);

// The JSON-result ending of a paid request: a 2xx status gives the body
// text, any other status Api(status, text); a body lost after the head is
// PaymentIndeterminate.
Result<std::string> paid_text(const http::HttpResponse& response);

}  // namespace velmora::rpc::payment
