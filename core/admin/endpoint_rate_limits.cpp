/*
 * Rate-limit operations on one endpoint: its method rate limiters, and its endpoint-wide rps, rpm
 * and rpd buckets with their overrides. Each call first builds its path through build_path and
 * returns a refused id's Config error before sending. Calls that return data decode the JSON reply
 * with send_for. The two deletes and the bucket update use the text-first unit ending and drop the
 * reply.
 */
#include "core/admin/endpoint_rate_limits.hpp"

#include <utility>

namespace velmora::admin {

// Lists an endpoint's method rate limiters with a bodiless GET decoded by send_for.
rt::Task<Result<GetMethodRateLimitsResponse>> get_method_rate_limits(SdkConfig cfg,
                                                                     std::string id) {
  auto path = build_path({"endpoints/", {"id", id}, "/method-rate-limits"});
  if (!path) co_return std::move(path).error();
  AdminRequest r{"GET", std::move(path.value()), {}, std::nullopt};
  co_return co_await send_for<GetMethodRateLimitsResponse>(std::move(cfg), std::move(r));
}

// Creation sends all three fields; rate is required here, unlike in the update.
rt::Task<Result<CreateMethodRateLimitResponse>> create_method_rate_limit(
    SdkConfig cfg, std::string id, std::string interval, std::vector<std::string> methods,
    std::int32_t rate) {
  auto path = build_path({"endpoints/", {"id", id}, "/method-rate-limits"});
  if (!path) co_return std::move(path).error();
  CreateMethodRateLimitRequest body;
  body.interval = std::move(interval);
  body.methods = std::move(methods);
  body.rate = rate;
  AdminRequest r{"POST", std::move(path.value()), {}, encode_json(body)};
  co_return co_await send_for<CreateMethodRateLimitResponse>(std::move(cfg), std::move(r));
}

// Each optional is moved into the body unchanged; nothing here checks that any of them is set.
rt::Task<Result<UpdateMethodRateLimitResponse>> update_method_rate_limit(
    SdkConfig cfg, std::string id, std::string method_rate_limit_id,
    std::optional<std::vector<std::string>> methods, std::optional<std::string> status,
    std::optional<std::int32_t> rate) {
  // Both ids are separate parameters, so a '/' inside either is encoded rather than read as a
  // separator; a refusal names the failing parameter.
  auto path = build_path({"endpoints/", {"id", id}, "/method-rate-limits/",
                          {"method_rate_limit_id", method_rate_limit_id}});
  if (!path) co_return std::move(path).error();
  UpdateMethodRateLimitRequest body;
  body.methods = std::move(methods);
  body.status = std::move(status);
  body.rate = rate;
  AdminRequest r{"PATCH", std::move(path.value()), {}, encode_json(body)};
  co_return co_await send_for<UpdateMethodRateLimitResponse>(std::move(cfg), std::move(r));
}

rt::Task<Result<void>> delete_method_rate_limit(SdkConfig cfg, std::string id,
                                                std::string method_rate_limit_id) {
  auto path = build_path({"endpoints/", {"id", id}, "/method-rate-limits/",
                          {"method_rate_limit_id", method_rate_limit_id}});
  if (!path) co_return std::move(path).error();
  AdminRequest r{"DELETE", std::move(path.value()), {}, std::nullopt};
  // The unit ending reads the whole body and succeeds on any 2xx status, whatever the body holds.
  co_return co_await send_for_unit(std::move(cfg), std::move(r));
}

rt::Task<Result<void>> update_rate_limits(SdkConfig cfg, std::string id,
                                          std::optional<std::int32_t> rps,
                                          std::optional<std::int32_t> rpm,
                                          std::optional<std::int32_t> rpd) {
  auto path = build_path({"endpoints/", {"id", id}, "/rate-limits"});
  if (!path) co_return std::move(path).error();
  // The three buckets nest under rate_limits in the body; an unset one stays unset.
  UpdateRateLimitsRequest body;
  body.rate_limits.rps = rps;
  body.rate_limits.rpm = rpm;
  body.rate_limits.rpd = rpd;
  AdminRequest r{"PATCH", std::move(path.value()), {}, encode_json(body)};
  co_return co_await send_for_unit(std::move(cfg), std::move(r));
}

// Reads the limits back from the same path that update_rate_limits PATCHes.
rt::Task<Result<GetRateLimitsResponse>> get_rate_limits(SdkConfig cfg, std::string id) {
  auto path = build_path({"endpoints/", {"id", id}, "/rate-limits"});
  if (!path) co_return std::move(path).error();
  AdminRequest r{"GET", std::move(path.value()), {}, std::nullopt};
  co_return co_await send_for<GetRateLimitsResponse>(std::move(cfg), std::move(r));
}

rt::Task<Result<void>> delete_rate_limit_override(SdkConfig cfg, std::string id,
                                                  std::string override_id) {
  // The override id is its own segment under rate-limits/.
  auto path = build_path({"endpoints/", {"id", id}, "/rate-limits/", {"override_id", override_id}});
  if (!path) co_return std::move(path).error();
  AdminRequest r{"DELETE", std::move(path.value()), {}, std::nullopt};
  co_return co_await send_for_unit(std::move(cfg), std::move(r));
}

}  // namespace velmora::admin
