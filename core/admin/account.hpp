// Account information: id, name, creation time, billing version and
// subscription.
#pragma once

#include "core/admin/client.hpp"
#include "velmora/records/admin_account.hpp"

namespace velmora::admin {

// GET "account/info".
rt::Task<Result<AccountInfoResponse>> account_info(SdkConfig cfg);

}  // namespace velmora::admin
