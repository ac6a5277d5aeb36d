#include "core/rpc/payment/paid_send.hpp"

#include <utility>

namespace velmora::rpc::payment {

rt::Task<Result<http::HttpResponse>> send_paid(std::shared_ptr<http::HttpClient> client,
                                               http::HttpRequest request) {
  request.fresh_connection = true;
  Result<http::HttpResponse> sent = co_await client->send(std::move(request));
  if (!sent.ok() && sent.error().http_kind() != static_cast<std::uint8_t>(HttpKind::Connect)) {
    co_return SdkError::payment_indeterminate();
  }
  co_return sent;
}

}  // namespace velmora::rpc::payment
