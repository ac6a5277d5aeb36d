// The HTTP and WebSocket URLs of one endpoint.
#pragma once

#include <string>

#include "core/admin/client.hpp"
#include "velmora/records/admin_endpoints.hpp"

namespace velmora::admin {

// GET "endpoints/{id}/urls".
rt::Task<Result<GetEndpointUrlsResponse>> get_endpoint_urls(SdkConfig cfg, std::string id);

}  // namespace velmora::admin
