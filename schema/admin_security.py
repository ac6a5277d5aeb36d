"""Admin API, endpoint security and rate limits: the request bodies and
responses of the security-option, token, referrer, IP, domain-mask, JWT,
request-filter and IP-custom-header operations, and of the method rate
limiters and endpoint-wide rate limits. The operations themselves are methods
of AdminApiClient (schema/admin_endpoints.py)."""
from _dsl import envelope, field, record

# ---------------------------------------------------------------------------
# Endpoint security

record("SecurityOption", "A single security feature's name, status, and optional value.", [
    field("option", "str", "Name of the security feature (e.g. `tokens`, `jwts`, `ips`)."),
    field("status", "str", "Whether the feature is `enabled` or `disabled`."),
    field("value", "opt[str]", "Optional configuration value associated with the feature."),
])

envelope("GetSecurityOptionsResponse", "Response from `get_security_options`.",
         "list[SecurityOption]", "Security options on the endpoint.", default=True)

# Toggles go out under the service's camel-case keys, in this order, each
# only when given.
record("SecurityOptionsUpdate",
       "Per-feature toggles for `update_security_options`. Each field accepts\n"
       "`enabled` or `disabled`.", [
           field("tokens", "opt[str]", "Token authentication toggle."),
           field("referrers", "opt[str]", "Referrer validation toggle."),
           field("jwts", "opt[str]", "JWT validation toggle."),
           field("ips", "opt[str]", "IP whitelist toggle."),
           field("domain_masks", "opt[str]", "Domain masking toggle.", key="domainMasks"),
           field("hsts", "opt[str]", "HSTS (HTTP Strict Transport Security) toggle."),
           field("cors", "opt[str]", "CORS toggle."),
           field("request_filters", "opt[str]", "Request (method) filter toggle.",
                 key="requestFilters"),
           field("ip_custom_header", "opt[str]", "Custom IP header toggle.", key="ipCustomHeader"),
       ], read=False, write=True)

record("UpdateSecurityOptionsRequest", "Parameters for `update_security_options`.", [
    field("options", "SecurityOptionsUpdate", "Security toggles to apply."),
], read=False, write=True)

envelope("UpdateSecurityOptionsResponse", "Response from `update_security_options`.",
         "list[SecurityOption]", "Updated security options.", default=True)

record("CreateReferrerRequest", "Parameters for `create_referrer`.", [
    field("referrer", "str", "Allowed referrer URL or domain."),
], read=False, write=True)

record("CreateIpRequest", "Parameters for `create_ip`.", [
    field("ip", "str", "IP address to whitelist."),
], read=False, write=True)

record("CreateDomainMaskRequest", "Parameters for `create_domain_mask`.", [
    field("domain_mask", "opt[str]", "Custom domain that will mask the endpoint's Velmora URL."),
], read=False, write=True)

record("CreateJwtRequest", "Parameters for `create_jwt`.", [
    field("public_key", "str", "Public key used to verify signed JWTs."),
    field("kid", "str", "Key identifier (`kid`) embedded in JWT headers."),
    field("name", "str", "Human-readable name for the JWT configuration."),
], read=False, write=True)

record("CreateRequestFilterRequest", "Parameters for `create_request_filter`.", [
    field("method", "list[str]", "Whitelisted RPC methods; other methods will be blocked."),
], read=False, write=True)

record("CreateRequestFilterData", "Data wrapper for a created request filter.", [
    field("id", "str", "Identifier of the newly created request filter."),
])

envelope("CreateRequestFilterResponse", "Response from `create_request_filter`.",
         "opt[CreateRequestFilterData]", "The created filter payload.")

record("UpdateRequestFilterRequest", "Parameters for `update_request_filter`.", [
    field("method", "opt[list[str]]", "New set of whitelisted RPC methods."),
], read=False, write=True)

record("CreateOrUpdateIpCustomHeaderRequest", "Parameters for `create_or_update_ip_custom_header`.", [
    field("header_name", "str",
          "Header name used to identify the client IP (e.g. `X-Forwarded-For`)."),
], read=False, write=True)

record("IpCustomHeaderData", "Data wrapper for the IP custom header configuration.", [
    field("header_name", "str", "Configured header name."),
])

envelope("CreateOrUpdateIpCustomHeaderResponse", "Response from `create_or_update_ip_custom_header`.",
         "opt[IpCustomHeaderData]", "Stored header configuration.")

envelope("DeleteBoolResponse",
         "Response wrapper for delete operations that return a boolean success flag.",
         "opt[bool]", "`true` when the deletion succeeded.")

# ---------------------------------------------------------------------------
# Method rate limiters

record("MethodRateLimiter", "A per-method rate limiter configured on an endpoint.", [
    field("id", "str", "Rate limiter identifier."),
    field("interval", "str", "Interval over which the rate applies (e.g. `second`, `minute`)."),
    field("methods", "list[str]", "RPC methods the limiter applies to.", default=True),
    field("rate", "i32", "Maximum number of calls allowed per interval."),
    field("status", "str", "Whether the limiter is `enabled` or `disabled`."),
    field("created", "str", "Creation timestamp."),
])

record("GetMethodRateLimitsData", "Inner data for `get_method_rate_limits`.", [
    field("rate_limiters", "list[MethodRateLimiter]", "Rate limiters configured on the endpoint.",
          default=True),
])

envelope("GetMethodRateLimitsResponse", "Response from `get_method_rate_limits`.",
         "opt[GetMethodRateLimitsData]", "Rate limiters payload.")

record("CreateMethodRateLimitRequest", "Parameters for `create_method_rate_limit`.", [
    field("interval", "str", "Interval over which the rate applies (e.g. `second`)."),
    field("methods", "list[str]", "RPC methods the limiter applies to."),
    field("rate", "i32", "Maximum number of calls allowed per interval."),
], read=False, write=True)

envelope("CreateMethodRateLimitResponse", "Response from `create_method_rate_limit`.",
         "opt[MethodRateLimiter]", "The created rate limiter.")

record("UpdateMethodRateLimitRequest",
       "Parameters for `update_method_rate_limit`. Only provided fields are changed.", [
           field("methods", "opt[list[str]]", "New set of RPC methods the limiter applies to."),
           field("status", "opt[str]", "New status (`enabled` or `disabled`)."),
           field("rate", "opt[i32]", "New rate value."),
       ], read=False, write=True)

envelope("UpdateMethodRateLimitResponse", "Response from `update_method_rate_limit`.",
         "opt[MethodRateLimiter]", "The updated rate limiter.")

# ---------------------------------------------------------------------------
# Endpoint-wide rate limits

record("RateLimitSettings", "Endpoint-wide rate limit settings.", [
    field("rps", "opt[i32]", "Requests per second."),
    field("rpm", "opt[i32]", "Requests per minute."),
    field("rpd", "opt[i32]", "Requests per day."),
], read=False, write=True)

record("UpdateRateLimitsRequest", "Parameters for `update_rate_limits`.", [
    field("rate_limits", "RateLimitSettings", "Rate limit values to apply."),
], read=False, write=True)

# `id` is the override id of a `user_override` row; a member named
# `override_id` is not read. In the array form a missing `id` is None.
record("RateLimitEntry",
       "A single rate-limit row returned by `get_rate_limits`, identifying the\n"
       "bucket (`rps`/`rpm`/`rpd`), the value enforced, and whether the value comes\n"
       "from the plan default or a user-set override.", [
           field("bucket", "str", "Which bucket this row applies to: `rps`, `rpm`, or `rpd`."),
           field("rate_limit", "i32", "The enforced value for this bucket."),
           field("source", "str", "Where the value comes from: `plan_default` or `user_override`."),
           field("id", "opt[str]",
                 "Row identifier. Present on `user_override` rows \u2014 pass it to\n"
                 "`delete_rate_limit_override` to remove the override. May be absent on\n"
                 "`plan_default` rows and cannot be deleted there.", default=True),
       ])

record("GetRateLimitsData", "Inner data for `get_rate_limits`.", [
    field("rate_limits", "list[RateLimitEntry]", "One row per enforced bucket.", default=True),
])

envelope("GetRateLimitsResponse", "Response from `get_rate_limits`.",
         "opt[GetRateLimitsData]", "Rate-limit rows with their source.")
