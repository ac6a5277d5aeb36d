/*
 * Wraps the endpoint calls of the Admin API as tasks that each build an AdminRequest (method,
 * path, query pairs, optional JSON body) and hand it to one of three senders. send_for decodes the
 * reply into the named record, send_for_withholding is used for create and show, and send_for_unit
 * yields no reply data. Calls that name an endpoint build the path with build_path first and
 * return its error before any request is made. The wide get_endpoints overload only packs its
 * arguments and forwards to the request-taking one.
 */
#include "core/admin/endpoints.hpp"

#include <utility>

#include "core/admin/endpoints_query.hpp"

namespace velmora::admin {

// The listing has a fixed path; all filtering travels as query pairs from endpoints_query, so
// unset fields add nothing to the URL.
rt::Task<Result<GetEndpointsResponse>> get_endpoints(SdkConfig cfg, GetEndpointsRequest req) {
  AdminRequest r{"GET", "endpoints", endpoints_query(req), std::nullopt};
  co_return co_await send_for<GetEndpointsResponse>(std::move(cfg), std::move(r));
}

// Not a coroutine: it fills the request and returns the other overload's task directly. That
// overload takes cfg and req by value, so they are moved into its coroutine frame and nothing here
// must outlive the call.
rt::Task<Result<GetEndpointsResponse>> get_endpoints(SdkConfig cfg, OptI32 limit, OptI32 offset,
                                                     OptStr search, OptStr sort_by,
                                                     OptStr sort_direction, OptStrs networks,
                                                     OptStrs statuses, OptStrs labels,
                                                     OptBool dedicated, OptBool is_flat_rate,
                                                     OptI32s tag_ids, OptStrs tag_labels) {
  GetEndpointsRequest req;
  req.limit = limit;
  req.offset = offset;
  req.search = std::move(search);
  req.sort_by = std::move(sort_by);
  req.sort_direction = std::move(sort_direction);
  req.networks = std::move(networks);
  req.statuses = std::move(statuses);
  req.labels = std::move(labels);
  req.dedicated = dedicated;
  req.is_flat_rate = is_flat_rate;
  req.tag_ids = std::move(tag_ids);
  req.tag_labels = std::move(tag_labels);
  return get_endpoints(std::move(cfg), std::move(req));
}

rt::Task<Result<CreateEndpointResponse>> create_endpoint(SdkConfig cfg, OptStr chain,
                                                         OptStr network) {
  CreateEndpointRequest body;
  body.chain = std::move(chain);
  body.network = std::move(network);
  // The POST carries only chain and network and checks no path segment, so this call has no early
  // error return.
  AdminRequest r{"POST", "endpoints", {}, encode_json(body)};
  co_return co_await send_for_withholding<CreateEndpointResponse>(std::move(cfg), std::move(r));
}

rt::Task<Result<ShowEndpointResponse>> show_endpoint(SdkConfig cfg, std::string id) {
  auto path = build_path({"endpoints/", {"id", id}});
  if (!path) co_return std::move(path).error();
  AdminRequest r{"GET", std::move(path.value()), {}, std::nullopt};
  co_return co_await send_for_withholding<ShowEndpointResponse>(std::move(cfg), std::move(r));
}

rt::Task<Result<void>> update_endpoint(SdkConfig cfg, std::string id, OptStr label) {
  auto path = build_path({"endpoints/", {"id", id}});
  if (!path) co_return std::move(path).error();
  UpdateEndpointRequest body;
  body.label = std::move(label);
  AdminRequest r{"PATCH", std::move(path.value()), {}, encode_json(body)};
  co_return co_await send_for_unit(std::move(cfg), std::move(r));
}

rt::Task<Result<void>> archive_endpoint(SdkConfig cfg, std::string id) {
  auto path = build_path({"endpoints/", {"id", id}});
  if (!path) co_return std::move(path).error();
  AdminRequest r{"DELETE", std::move(path.value()), {}, std::nullopt};
  co_return co_await send_for_unit(std::move(cfg), std::move(r));
}

rt::Task<Result<UpdateEndpointStatusResponse>> update_endpoint_status(SdkConfig cfg,
                                                                      std::string id,
                                                                      std::string status) {
  auto path = build_path({"endpoints/", {"id", id}, "/status"});
  if (!path) co_return std::move(path).error();
  UpdateEndpointStatusRequest body;
  body.status = std::move(status);
  AdminRequest r{"PATCH", std::move(path.value()), {}, encode_json(body)};
  co_return co_await send_for<UpdateEndpointStatusResponse>(std::move(cfg), std::move(r));
}

namespace {
// Shared body of the two multichain switches; action is appended as a literal path piece after the
// checked id, for example "/enable_multichain". The pointer is kept in the coroutine frame while
// it waits, so callers must pass text with static lifetime, as the string literals below do.
rt::Task<Result<void>> multichain(SdkConfig cfg, std::string id, const char* action) {
  auto path = build_path({"endpoints/", {"id", id}, action});
  if (!path) co_return std::move(path).error();
  AdminRequest r{"POST", std::move(path.value()), {}, std::nullopt};
  co_return co_await send_for_unit(std::move(cfg), std::move(r));
}
}  // namespace

rt::Task<Result<void>> enable_multichain(SdkConfig cfg, std::string id) {
  return multichain(std::move(cfg), std::move(id), "/enable_multichain");
}

rt::Task<Result<void>> disable_multichain(SdkConfig cfg, std::string id) {
  return multichain(std::move(cfg), std::move(id), "/disable_multichain");
}

}  // namespace velmora::admin
