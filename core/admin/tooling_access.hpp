// Tooling Access: the account-level switch that provisions the account's
// JSON-RPC endpoint, and the mint of short-lived session tokens for it. The
// JSON-RPC client mints its tokens through mint_tooling_token directly.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/admin/client.hpp"
#include "velmora/records/admin_account.hpp"
#include "velmora/records/config.hpp"

namespace velmora::admin {

// GET "tooling-access".
rt::Task<Result<ToolingAccessStatus>> tooling_access_status(SdkConfig cfg);
// PATCH "tooling-access" with {"enabled":true} / {"enabled":false}.
rt::Task<Result<ToolingAccessStatus>> enable_tooling_access(SdkConfig cfg);
rt::Task<Result<ToolingAccessStatus>> disable_tooling_access(SdkConfig cfg);
rt::Task<Result<ToolingAccessStatus>> set_tooling_access_enabled(SdkConfig cfg, bool enabled);

// POST "tooling-access/token", no body. Gives the token, its endpoint and its
// expiry in Unix seconds, or one error; never a partial token. No error of
// this road carries the token: a reply that does not decode, or whose
// expiry does not read, is reported without its text.
rt::Task<Result<CachedToken>> mint_tooling_token(SdkConfig cfg);

// Expiry timestamps of the platform ("2025-01-01T05:30:00+05:30") to Unix
// seconds. Lenient by design: no calendar range checks (month 13 is January
// of the next year), the fraction is dropped, no zone means UTC. Any failure,
// an arithmetic overflow included, is Decode("invalid expires_at timestamp")
// with the whole input as its body.
Result<std::int64_t> parse_rfc3339_to_unix(std::string_view text);

}  // namespace velmora::admin
