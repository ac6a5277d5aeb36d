// Endpoint operations of the Admin API: list, create, show, relabel,
// archive, pause or resume, and switch multichain service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/admin/client.hpp"
#include "velmora/records/admin_endpoints.hpp"

namespace velmora::admin {

using OptStr = std::optional<std::string>;
using OptI32 = std::optional<std::int32_t>;
using OptBool = std::optional<bool>;
using OptStrs = std::optional<std::vector<std::string>>;
using OptI32s = std::optional<std::vector<std::int32_t>>;

// GET "endpoints" with the filters as query pairs.
rt::Task<Result<GetEndpointsResponse>> get_endpoints(SdkConfig cfg, GetEndpointsRequest req);
rt::Task<Result<GetEndpointsResponse>> get_endpoints(SdkConfig cfg, OptI32 limit, OptI32 offset,
                                                     OptStr search, OptStr sort_by,
                                                     OptStr sort_direction, OptStrs networks,
                                                     OptStrs statuses, OptStrs labels,
                                                     OptBool dedicated, OptBool is_flat_rate,
                                                     OptI32s tag_ids, OptStrs tag_labels);
// POST "endpoints".
rt::Task<Result<CreateEndpointResponse>> create_endpoint(SdkConfig cfg, OptStr chain,
                                                         OptStr network);
// GET "endpoints/{id}".
rt::Task<Result<ShowEndpointResponse>> show_endpoint(SdkConfig cfg, std::string id);
// PATCH "endpoints/{id}"; the reply body is discarded.
rt::Task<Result<void>> update_endpoint(SdkConfig cfg, std::string id, OptStr label);
// DELETE "endpoints/{id}" (archives the endpoint).
rt::Task<Result<void>> archive_endpoint(SdkConfig cfg, std::string id);
// PATCH "endpoints/{id}/status".
rt::Task<Result<UpdateEndpointStatusResponse>> update_endpoint_status(SdkConfig cfg,
                                                                      std::string id,
                                                                      std::string status);
// POST "endpoints/{id}/enable_multichain" and ".../disable_multichain", no body.
rt::Task<Result<void>> enable_multichain(SdkConfig cfg, std::string id);
rt::Task<Result<void>> disable_multichain(SdkConfig cfg, std::string id);

}  // namespace velmora::admin
