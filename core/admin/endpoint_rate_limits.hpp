// Rate-limit operations of the Admin API: an endpoint's method rate limiters
// and its endpoint-wide limits (rps, rpm, rpd) with their user-set overrides.
// Every id is one path segment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/admin/client.hpp"
#include "velmora/records/admin_security.hpp"

namespace velmora::admin {

// GET "endpoints/{id}/method-rate-limits".
rt::Task<Result<GetMethodRateLimitsResponse>> get_method_rate_limits(SdkConfig cfg,
                                                                     std::string id);
// POST "endpoints/{id}/method-rate-limits".
rt::Task<Result<CreateMethodRateLimitResponse>> create_method_rate_limit(
    SdkConfig cfg, std::string id, std::string interval, std::vector<std::string> methods,
    std::int32_t rate);
// PATCH "endpoints/{id}/method-rate-limits/{method_rate_limit_id}" with the given fields.
rt::Task<Result<UpdateMethodRateLimitResponse>> update_method_rate_limit(
    SdkConfig cfg, std::string id, std::string method_rate_limit_id,
    std::optional<std::vector<std::string>> methods, std::optional<std::string> status,
    std::optional<std::int32_t> rate);
// DELETE "endpoints/{id}/method-rate-limits/{method_rate_limit_id}"; the reply is dropped.
rt::Task<Result<void>> delete_method_rate_limit(SdkConfig cfg, std::string id,
                                                std::string method_rate_limit_id);

// PATCH "endpoints/{id}/rate-limits" with {"rate_limits":{...given buckets...}};
// the reply is dropped.
rt::Task<Result<void>> update_rate_limits(SdkConfig cfg, std::string id,
                                          std::optional<std::int32_t> rps,
                                          std::optional<std::int32_t> rpm,
                                          std::optional<std::int32_t> rpd);
// GET "endpoints/{id}/rate-limits".
rt::Task<Result<GetRateLimitsResponse>> get_rate_limits(SdkConfig cfg, std::string id);
// DELETE "endpoints/{id}/rate-limits/{override_id}"; the reply is dropped.
rt::Task<Result<void>> delete_rate_limit_override(SdkConfig cfg, std::string id,
                                                  std::string override_id);

}  // namespace velmora::admin
