// The per-request payment lane: the JSON-RPC request goes to the gateway
// unpaid; a 402 challenge is turned into a signed credential (x402 or MPP)
// and the very same request is sent once more with it. A paid request is
// never repeated.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/rpc/call.hpp"
#include "core/rpc/client.hpp"
#include "core/rpc/payment/challenge.hpp"
#include "core/rpc/payment/config.hpp"
#include "core/runtime/task.hpp"

namespace velmora::rpc::payment {

// The gateway's final answer: its status, its body text and, after a paid 2xx
// with a readable payment-receipt header, the receipt. The status is that of
// the unpaid answer when the gateway asked for no payment, so a refusal such
// as a 500 reads as one and not as a JSON-RPC reply without a result.
struct PaidResponse {
  std::string body;
  std::optional<PaymentReceipt> receipt;
  std::uint16_t status = 200;
};

// Sends `body` to `url` unpaid; on 402 authorises by the scheme and re-sends
// once with the credential. A failure after the paid request may have reached
// the gateway is PaymentIndeterminate; a refusal is PaymentRejected.
rt::Task<Result<PaidResponse>> pay_and_call(std::shared_ptr<http::HttpClient> client,
                                            ResolvedPayment resolved, std::string url,
                                            std::string body);

}  // namespace velmora::rpc::payment

namespace velmora::rpc {

// The paid road of call and call_with_receipt: exclusions, resolution, the
// request to "<gateway base>/<network>" (the network one encoded path
// segment), then the JSON-RPC decoding of the final answer with its status.
rt::Task<Result<RpcResultWithReceipt>> run_payment_lane(RpcApiClient client, std::string method,
                                                        std::optional<json::Value> params,
                                                        std::optional<std::string> network,
                                                        std::optional<std::string> endpoint_url);

}  // namespace velmora::rpc
