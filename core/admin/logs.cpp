/*
 * Builds the requests for one page of an endpoint's logs and for the details of one logged
 * request, each behind a checked endpoint id.
 */
#include "core/admin/logs.hpp"

#include <utility>

namespace velmora::admin {

// from and to are pushed on every call, even when empty; the three optional fields are added only
// when set. For example, from "a", to "b" and limit 50 give from=a, to=b, limit=50, in that order.
QueryPairs endpoint_logs_query(const GetEndpointLogsRequest& req) {
  QueryPairs q;
  q.emplace_back("from", req.from);
  q.emplace_back("to", req.to);
  if (req.include_details) q.emplace_back("include_details", *req.include_details ? "true" : "false");
  if (req.limit) q.emplace_back("limit", std::to_string(*req.limit));
  if (req.next_at) q.emplace_back("next_at", *req.next_at);
  return q;
}

rt::Task<Result<GetEndpointLogsResponse>> get_endpoint_logs(SdkConfig cfg, std::string id,
                                                            GetEndpointLogsRequest req) {
  auto path = build_path({"endpoints/", {"id", id}, "/logs"});
  if (!path) co_return std::move(path).error();
  AdminRequest r{"GET", std::move(path.value()), endpoint_logs_query(req), std::nullopt};
  co_return co_await send_for<GetEndpointLogsResponse>(std::move(cfg), std::move(r));
}

// Forwards without awaiting: the arguments are packed into a GetEndpointLogsRequest and the other
// overload's task is returned as is.
rt::Task<Result<GetEndpointLogsResponse>> get_endpoint_logs(
    SdkConfig cfg, std::string id, std::string from_time, std::string to_time,
    std::optional<bool> include_details, std::optional<std::int32_t> limit,
    std::optional<std::string> next_at) {
  GetEndpointLogsRequest req;
  req.from = std::move(from_time);
  req.to = std::move(to_time);
  req.include_details = include_details;
  req.limit = limit;
  req.next_at = std::move(next_at);
  return get_endpoint_logs(std::move(cfg), std::move(id), std::move(req));
}

rt::Task<Result<GetLogDetailsResponse>> get_log_details(SdkConfig cfg, std::string id,
                                                        std::string request_id) {
  auto path = build_path({"endpoints/", {"id", id}, "/log_details"});
  if (!path) co_return std::move(path).error();
  // request_id travels as the single query pair rather than as a path segment, so it does not pass
  // through build_path.
  AdminRequest r{"GET", std::move(path.value()), {{"request_id", std::move(request_id)}},
                 std::nullopt};
  co_return co_await send_for<GetLogDetailsResponse>(std::move(cfg), std::move(r));
}

}  // namespace velmora::admin
