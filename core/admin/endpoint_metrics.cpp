/*
 * Builds metric queries for one endpoint and for the whole account, then decodes the JSON series.
 * The overloads that take a record fix the query order, with period before metric. The loose-field
 * overloads only fill that record and forward it.
 */
#include "core/admin/endpoint_metrics.hpp"

#include <utility>

namespace velmora::admin {

rt::Task<Result<GetEndpointMetricsResponse>> get_endpoint_metrics(SdkConfig cfg, std::string id,
                                                                  GetEndpointMetricsRequest req) {
  // The id becomes one encoded segment; a refused id returns its Config error before any request.
  auto path = build_path({"endpoints/", {"id", id}, "/metrics"});
  if (!path) co_return std::move(path).error();
  // For example, period=24h and metric=x give endpoints/{id}/metrics?period=24h&metric=x, with the
  // keys in this order.
  AdminRequest r{"GET",
                 std::move(path.value()),
                 {{"period", std::move(req.period)}, {"metric", std::move(req.metric)}},
                 std::nullopt};
  co_return co_await send_for<GetEndpointMetricsResponse>(std::move(cfg), std::move(r));
}

rt::Task<Result<GetEndpointMetricsResponse>> get_endpoint_metrics(SdkConfig cfg, std::string id,
                                                                  std::string period,
                                                                  std::string metric) {
  GetEndpointMetricsRequest req;
  req.period = std::move(period);
  req.metric = std::move(metric);
  return get_endpoint_metrics(std::move(cfg), std::move(id), std::move(req));
}

rt::Task<Result<GetAccountMetricsResponse>> get_account_metrics(SdkConfig cfg,
                                                                GetAccountMetricsRequest req) {
  QueryPairs q{{"period", std::move(req.period)}, {"metric", std::move(req.metric)}};
  // percentile is appended last, and only when set, so a null one adds no key.
  if (req.percentile) q.emplace_back("percentile", std::move(*req.percentile));
  // There is no path parameter here, so nothing can fail before sending.
  AdminRequest r{"GET", "metrics", std::move(q), std::nullopt};
  co_return co_await send_for<GetAccountMetricsResponse>(std::move(cfg), std::move(r));
}

rt::Task<Result<GetAccountMetricsResponse>> get_account_metrics(
    SdkConfig cfg, std::string period, std::string metric, std::optional<std::string> percentile) {
  GetAccountMetricsRequest req;
  req.period = std::move(period);
  req.metric = std::move(metric);
  req.percentile = std::move(percentile);
  return get_account_metrics(std::move(cfg), std::move(req));
}

}  // namespace velmora::admin
