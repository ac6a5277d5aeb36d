// Endpoint request logs: one page of entries, and the payloads of one entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/admin/client.hpp"
#include "velmora/records/admin_endpoints.hpp"

namespace velmora::admin {

// The query pairs of a log page: from, to, include_details, limit, next_at.
QueryPairs endpoint_logs_query(const GetEndpointLogsRequest& req);

// GET "endpoints/{id}/logs".
rt::Task<Result<GetEndpointLogsResponse>> get_endpoint_logs(SdkConfig cfg, std::string id,
                                                            GetEndpointLogsRequest req);
rt::Task<Result<GetEndpointLogsResponse>> get_endpoint_logs(
    SdkConfig cfg, std::string id, std::string from_time, std::string to_time,
    std::optional<bool> include_details, std::optional<std::int32_t> limit,
    std::optional<std::string> next_at);
// GET "endpoints/{id}/log_details?request_id=...".
rt::Task<Result<GetLogDetailsResponse>> get_log_details(SdkConfig cfg, std::string id,
                                                        std::string request_id);

}  // namespace velmora::admin
