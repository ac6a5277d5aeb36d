// Admin operations of the endpoint-security, rate-limit and account areas
// that this build does not carry yet. They keep their places (and argument
// lists) in the Admin client's method table; each call ends at once with a
// configuration error and sends nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/runtime/task.hpp"

namespace velmora::admin::pending {

// Shared result of every placeholder: a coroutine that finishes with a configuration error as soon
// as it runs, with no request built or sent. Returning this task directly lets each generated
// function stay a plain inline function rather than a coroutine of its own.
inline rt::Task<Result<void>> not_available() {
  // The message text is fixed and names no operation, so the same error comes back from every
  // placeholder call, whatever its arguments.
  co_return SdkError::config("not available in this build");
}

using Str = std::string;
using OptStr = std::optional<std::string>;
using OptI32 = std::optional<std::int32_t>;
using OptI64 = std::optional<std::int64_t>;
using Strs = std::vector<std::string>;
using OptStrs = std::optional<std::vector<std::string>>;

// Declares name(SdkConfig, ...) with the listed parameter types left unnamed, so the arguments are
// accepted and ignored. __VA_OPT__ emits the comma only when types follow, so
// VELMORA_ADMIN_PENDING(list_chains) becomes list_chains(SdkConfig). Every generated function
// returns Result<void>, whatever reply the operation itself would have. Because they live in
// admin::pending, names such as get_security_options do not clash with the declarations in
// velmora::admin, and the macro is undefined at the end of the namespace so it does not reach
// includers.
#define VELMORA_ADMIN_PENDING(name, ...) \
  inline rt::Task<Result<void>> name(SdkConfig __VA_OPT__(, ) __VA_ARGS__) { return not_available(); }

// Usage.
VELMORA_ADMIN_PENDING(get_usage, OptI64, OptI64)
VELMORA_ADMIN_PENDING(get_usage_by_endpoint, OptI64, OptI64)
VELMORA_ADMIN_PENDING(get_usage_by_method, OptI64, OptI64)
VELMORA_ADMIN_PENDING(get_usage_by_chain, OptI64, OptI64)
VELMORA_ADMIN_PENDING(get_usage_by_tag, OptI64, OptI64)

// Endpoint security.
VELMORA_ADMIN_PENDING(get_security_options, Str)
VELMORA_ADMIN_PENDING(update_security_options, Str, OptStr, OptStr, OptStr, OptStr, OptStr, OptStr,
                      OptStr, OptStr, OptStr)
VELMORA_ADMIN_PENDING(create_token, Str)
VELMORA_ADMIN_PENDING(delete_token, Str, Str)
VELMORA_ADMIN_PENDING(create_referrer, Str, Str)
VELMORA_ADMIN_PENDING(delete_referrer, Str, Str)
VELMORA_ADMIN_PENDING(create_ip, Str, Str)
VELMORA_ADMIN_PENDING(delete_ip, Str, Str)
VELMORA_ADMIN_PENDING(create_domain_mask, Str, OptStr)
VELMORA_ADMIN_PENDING(delete_domain_mask, Str, Str)
VELMORA_ADMIN_PENDING(create_jwt, Str, Str, Str, Str)
VELMORA_ADMIN_PENDING(delete_jwt, Str, Str)
VELMORA_ADMIN_PENDING(create_request_filter, Str, Strs)
VELMORA_ADMIN_PENDING(update_request_filter, Str, Str, OptStrs)
VELMORA_ADMIN_PENDING(delete_request_filter, Str, Str)
VELMORA_ADMIN_PENDING(create_or_update_ip_custom_header, Str, Str)
VELMORA_ADMIN_PENDING(delete_ip_custom_header, Str)
VELMORA_ADMIN_PENDING(get_endpoint_security, Str)

// Rate limits.
VELMORA_ADMIN_PENDING(get_method_rate_limits, Str)
VELMORA_ADMIN_PENDING(create_method_rate_limit, Str, Str, Strs, std::int32_t)
VELMORA_ADMIN_PENDING(update_method_rate_limit, Str, Str, OptStrs, OptStr, OptI32)
VELMORA_ADMIN_PENDING(delete_method_rate_limit, Str, Str)
VELMORA_ADMIN_PENDING(update_rate_limits, Str, OptI32, OptI32, OptI32)
VELMORA_ADMIN_PENDING(get_rate_limits, Str)
VELMORA_ADMIN_PENDING(delete_rate_limit_override, Str, Str)

// Account: chains, account data, API credits, Tooling Access, billing, teams.
VELMORA_ADMIN_PENDING(list_chains)
VELMORA_ADMIN_PENDING(account_info)
VELMORA_ADMIN_PENDING(get_api_credits, Str)
VELMORA_ADMIN_PENDING(tooling_access_status)
VELMORA_ADMIN_PENDING(enable_tooling_access)
VELMORA_ADMIN_PENDING(disable_tooling_access)
VELMORA_ADMIN_PENDING(mint_tooling_token)
VELMORA_ADMIN_PENDING(list_invoices)
VELMORA_ADMIN_PENDING(list_payments)
VELMORA_ADMIN_PENDING(list_teams)
VELMORA_ADMIN_PENDING(create_team, Str)
VELMORA_ADMIN_PENDING(get_team, std::int64_t)
VELMORA_ADMIN_PENDING(delete_team, std::int64_t)
VELMORA_ADMIN_PENDING(list_team_endpoints, std::int64_t)
VELMORA_ADMIN_PENDING(update_team_endpoints, std::int64_t, Strs)
VELMORA_ADMIN_PENDING(invite_team_member, std::int64_t, Str, OptStr, OptStr)
VELMORA_ADMIN_PENDING(remove_team_member, std::int64_t, std::int64_t, std::optional<bool>)
VELMORA_ADMIN_PENDING(resend_team_invite, std::int64_t, std::int64_t)

#undef VELMORA_ADMIN_PENDING

}  // namespace velmora::admin::pending
