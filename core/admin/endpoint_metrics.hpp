// Metric time series of one endpoint and of the whole account.
#pragma once

#include <optional>
#include <string>

#include "core/admin/client.hpp"
#include "core/admin/metric_tag.hpp"
#include "velmora/records/admin_endpoints.hpp"

namespace velmora::admin {

// GET "endpoints/{id}/metrics?period=..&metric=..".
rt::Task<Result<GetEndpointMetricsResponse>> get_endpoint_metrics(SdkConfig cfg, std::string id,
                                                                  GetEndpointMetricsRequest req);
// Loose-field form of the call above. period and metric fill a GetEndpointMetricsRequest, so the
// query keeps the record form's order, and the id is still checked as one path segment.
rt::Task<Result<GetEndpointMetricsResponse>> get_endpoint_metrics(SdkConfig cfg, std::string id,
                                                                  std::string period,
                                                                  std::string metric);
// GET "metrics?period=..&metric=..[&percentile=..]".
rt::Task<Result<GetAccountMetricsResponse>> get_account_metrics(SdkConfig cfg,
                                                                GetAccountMetricsRequest req);
// Loose-field form of the account call; passing std::nullopt for percentile leaves that key out of
// the query.
rt::Task<Result<GetAccountMetricsResponse>> get_account_metrics(
    SdkConfig cfg, std::string period, std::string metric, std::optional<std::string> percentile);

}  // namespace velmora::admin
