/*
 * Lists the chain catalogue with one GET and decodes the JSON reply.
 */
#include "core/admin/chains.hpp"

#include <utility>

namespace velmora::admin {

rt::Task<Result<ListChainsResponse>> list_chains(SdkConfig cfg) {
  return send_for<ListChainsResponse>(std::move(cfg), {"GET", "chains", {}, std::nullopt});
}

}  // namespace velmora::admin
