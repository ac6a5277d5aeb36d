/*
 * Fetches the account's information with one bodiless GET and decodes the JSON reply.
 */
#include "core/admin/account.hpp"

#include <utility>

namespace velmora::admin {

rt::Task<Result<AccountInfoResponse>> account_info(SdkConfig cfg) {
  return send_for<AccountInfoResponse>(std::move(cfg), {"GET", "account/info", {}, std::nullopt});
}

}  // namespace velmora::admin
