/*
 * Fetches one endpoint's URL listing; the text id is checked as a path segment, and a bad id
 * returns its error before anything is sent.
 */
#include "core/admin/endpoint_urls.hpp"

#include <utility>

namespace velmora::admin {

rt::Task<Result<GetEndpointUrlsResponse>> get_endpoint_urls(SdkConfig cfg, std::string id) {
  auto path = build_path({"endpoints/", {"id", id}, "/urls"});
  if (!path) co_return std::move(path).error();
  AdminRequest r{"GET", std::move(path.value()), {}, std::nullopt};
  co_return co_await send_for<GetEndpointUrlsResponse>(std::move(cfg), std::move(r));
}

}  // namespace velmora::admin
