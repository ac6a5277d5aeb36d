// Account RPC usage, in total and broken down by endpoint, method, chain and
// tag, for an optional time window.
#pragma once

#include <cstdint>
#include <optional>

#include "core/admin/client.hpp"
#include "velmora/records/admin_account.hpp"

namespace velmora::admin {

// The window as query pairs: start_time, then end_time, each only when set.
QueryPairs usage_query(const GetUsageRequest& req);

// GET "usage/rpc" and its breakdowns "usage/rpc/by-{endpoint,method,chain,tag}".
rt::Task<Result<GetUsageResponse>> get_usage(SdkConfig cfg, GetUsageRequest req);
rt::Task<Result<GetUsageByEndpointResponse>> get_usage_by_endpoint(SdkConfig cfg,
                                                                   GetUsageRequest req);
rt::Task<Result<GetUsageByMethodResponse>> get_usage_by_method(SdkConfig cfg, GetUsageRequest req);
rt::Task<Result<GetUsageByChainResponse>> get_usage_by_chain(SdkConfig cfg, GetUsageRequest req);
rt::Task<Result<GetUsageByTagResponse>> get_usage_by_tag(SdkConfig cfg, GetUsageRequest req);

// The same with the bounds as plain arguments (the Python methods).
using OptI64 = std::optional<std::int64_t>;
rt::Task<Result<GetUsageResponse>> get_usage(SdkConfig cfg, OptI64 start_time, OptI64 end_time);
rt::Task<Result<GetUsageByEndpointResponse>> get_usage_by_endpoint(SdkConfig cfg,
                                                                   OptI64 start_time,
                                                                   OptI64 end_time);
rt::Task<Result<GetUsageByMethodResponse>> get_usage_by_method(SdkConfig cfg, OptI64 start_time,
                                                               OptI64 end_time);
rt::Task<Result<GetUsageByChainResponse>> get_usage_by_chain(SdkConfig cfg, OptI64 start_time,
                                                             OptI64 end_time);
rt::Task<Result<GetUsageByTagResponse>> get_usage_by_tag(SdkConfig cfg, OptI64 start_time,
                                                         OptI64 end_time);

}  // namespace velmora::admin
