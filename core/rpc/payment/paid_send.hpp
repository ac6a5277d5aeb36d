// Sending a request that carries a payment credential or spends money.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/runtime/task.hpp"

namespace velmora::rpc::payment {

// Sends `request` exactly once: on a fresh connection, so the transport
// never re-sends it on a pooled connection that turns out dead. Only a
// failure to connect proves the credential never left; any other failure
// may have been charged and is PaymentIndeterminate, never a retryable Http.
rt::Task<Result<http::HttpResponse>> send_paid(std::shared_ptr<http::HttpClient> client,
                                               http::HttpRequest request);

}  // namespace velmora::rpc::payment
