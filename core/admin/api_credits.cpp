/*
 * Fetches one chain's API credit costs, with the chain slug encoded into the path.
 */
#include "core/admin/api_credits.hpp"

#include <utility>

namespace velmora::admin {

rt::Task<Result<GetApiCreditsResponse>> get_api_credits(SdkConfig cfg, std::string chain) {
  auto path = build_path({"api-credits/", {"chain", chain}});
  // A slug refused by build_path ends the call with its error before any request is made.
  if (!path) co_return std::move(path).error();
  AdminRequest r{"GET", std::move(path.value()), {}, std::nullopt};
  co_return co_await send_for<GetApiCreditsResponse>(std::move(cfg), std::move(r));
}

}  // namespace velmora::admin
