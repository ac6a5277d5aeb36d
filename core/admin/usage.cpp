/*
 * Builds the account usage calls. The five routes share one templated GET that turns the optional
 * time window into query pairs and hands the request to send_for, which decodes the reply into its
 * response record. The overloads that take plain start and end bounds pack them into a
 * GetUsageRequest through window, then forward to the request-taking form, so both shapes send the
 * same request.
 */
#include "core/admin/usage.hpp"

#include <string>
#include <utility>

namespace velmora::admin {

// Each bound is written as a decimal integer by std::to_string, so a start_time of 1700000000
// becomes the pair ("start_time", "1700000000"). An unset bound adds nothing, so a request with
// neither bound yields an empty list.
QueryPairs usage_query(const GetUsageRequest& req) {
  QueryPairs q;
  if (req.start_time) q.emplace_back("start_time", std::to_string(*req.start_time));
  if (req.end_time) q.emplace_back("end_time", std::to_string(*req.end_time));
  return q;
}

namespace {

// R is the record that send_for decodes the reply into. Every route here is a GET with no body,
// and only the path and the response type differ between them.
template <class R>
rt::Task<Result<R>> usage(SdkConfig cfg, const char* path, GetUsageRequest req) {
  AdminRequest r{"GET", path, usage_query(req), std::nullopt};
  co_return co_await send_for<R>(std::move(cfg), std::move(r));
}

// Copies both optional bounds exactly as given; no check is made here that start_time comes before
// end_time.
GetUsageRequest window(OptI64 start_time, OptI64 end_time) {
  GetUsageRequest req;
  req.start_time = start_time;
  req.end_time = end_time;
  return req;
}

}  // namespace

rt::Task<Result<GetUsageResponse>> get_usage(SdkConfig cfg, GetUsageRequest req) {
  return usage<GetUsageResponse>(std::move(cfg), "usage/rpc", req);
}
rt::Task<Result<GetUsageByEndpointResponse>> get_usage_by_endpoint(SdkConfig cfg,
                                                                   GetUsageRequest req) {
  return usage<GetUsageByEndpointResponse>(std::move(cfg), "usage/rpc/by-endpoint", req);
}
rt::Task<Result<GetUsageByMethodResponse>> get_usage_by_method(SdkConfig cfg, GetUsageRequest req) {
  return usage<GetUsageByMethodResponse>(std::move(cfg), "usage/rpc/by-method", req);
}
rt::Task<Result<GetUsageByChainResponse>> get_usage_by_chain(SdkConfig cfg, GetUsageRequest req) {
  return usage<GetUsageByChainResponse>(std::move(cfg), "usage/rpc/by-chain", req);
}
rt::Task<Result<GetUsageByTagResponse>> get_usage_by_tag(SdkConfig cfg, GetUsageRequest req) {
  return usage<GetUsageByTagResponse>(std::move(cfg), "usage/rpc/by-tag", req);
}

// These overloads differ from the request-taking ones only in argument types; passing std::nullopt
// for either bound leaves it out of the query.
rt::Task<Result<GetUsageResponse>> get_usage(SdkConfig cfg, OptI64 start_time, OptI64 end_time) {
  return get_usage(std::move(cfg), window(start_time, end_time));
}
rt::Task<Result<GetUsageByEndpointResponse>> get_usage_by_endpoint(SdkConfig cfg,
                                                                   OptI64 start_time,
                                                                   OptI64 end_time) {
  return get_usage_by_endpoint(std::move(cfg), window(start_time, end_time));
}
rt::Task<Result<GetUsageByMethodResponse>> get_usage_by_method(SdkConfig cfg, OptI64 start_time,
                                                               OptI64 end_time) {
  return get_usage_by_method(std::move(cfg), window(start_time, end_time));
}
rt::Task<Result<GetUsageByChainResponse>> get_usage_by_chain(SdkConfig cfg, OptI64 start_time,
                                                             OptI64 end_time) {
  return get_usage_by_chain(std::move(cfg), window(start_time, end_time));
}
rt::Task<Result<GetUsageByTagResponse>> get_usage_by_tag(SdkConfig cfg, OptI64 start_time,
                                                         OptI64 end_time) {
  return get_usage_by_tag(std::move(cfg), window(start_time, end_time));
}

}  // namespace velmora::admin
