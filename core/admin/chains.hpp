// The chain catalogue: every supported chain with its networks.
#pragma once

#include "core/admin/client.hpp"
#include "velmora/records/admin_account.hpp"

namespace velmora::admin {

// GET "chains".
rt::Task<Result<ListChainsResponse>> list_chains(SdkConfig cfg);

}  // namespace velmora::admin
