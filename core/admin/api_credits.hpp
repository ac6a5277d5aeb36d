// API credit costs of each RPC method on one chain.
#pragma once

#include <string>

#include "core/admin/client.hpp"
#include "velmora/records/admin_account.hpp"

namespace velmora::admin {

// GET "api-credits/{chain}", the slug as one path segment.
rt::Task<Result<GetApiCreditsResponse>> get_api_credits(SdkConfig cfg, std::string chain);

}  // namespace velmora::admin
