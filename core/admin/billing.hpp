// Billing: the account's invoices and payments.
#pragma once

#include "core/admin/client.hpp"
#include "velmora/records/admin_account.hpp"

namespace velmora::admin {

// GET "billing/invoices".
rt::Task<Result<ListInvoicesResponse>> list_invoices(SdkConfig cfg);
// GET "billing/payments".
rt::Task<Result<ListPaymentsResponse>> list_payments(SdkConfig cfg);

}  // namespace velmora::admin
