/*
 * Lists the account's invoices and payments, each with a bodiless GET whose JSON reply is decoded.
 */
#include "core/admin/billing.hpp"

#include <utility>

namespace velmora::admin {

// Returns send_for's task directly, with no coroutine frame of its own.
rt::Task<Result<ListInvoicesResponse>> list_invoices(SdkConfig cfg) {
  return send_for<ListInvoicesResponse>(std::move(cfg),
                                        {"GET", "billing/invoices", {}, std::nullopt});
}

rt::Task<Result<ListPaymentsResponse>> list_payments(SdkConfig cfg) {
  return send_for<ListPaymentsResponse>(std::move(cfg),
                                        {"GET", "billing/payments", {}, std::nullopt});
}

}  // namespace velmora::admin
