// Query pairs of the endpoint listing.
#pragma once

#include "core/admin/client.hpp"
#include "velmora/records/admin_endpoints.hpp"

namespace velmora::admin {

// The filters of `req` as query pairs, in the listing's fixed order; absent
// filters give no pair and each list element gives one "key[]" pair.
QueryPairs endpoints_query(const GetEndpointsRequest& req);

}  // namespace velmora::admin
