"""Admin API, endpoints: the endpoint records, their security and rate-limit
records, tags, bulk operations, logs, URLs and metrics, and the Admin client
with all of its methods in the order of its method table."""
from _dsl import ERROR_DOC, client, envelope, field, includes, method, param, record

includes(
    "core/admin/endpoints.hpp",
    "core/admin/endpoint_urls.hpp",
    "core/admin/endpoint_metrics.hpp",
    "core/admin/logs.hpp",
    "core/admin/bulk.hpp",
    "core/admin/tags.hpp",
    "core/admin/endpoint_security.hpp",
    "core/admin/endpoint_rate_limits.hpp",
    "core/admin/usage.hpp",
    "core/admin/chains.hpp",
    "core/admin/account.hpp",
    "core/admin/api_credits.hpp",
    "core/admin/tooling_access.hpp",
    "core/admin/billing.hpp",
    "core/admin/teams.hpp",
)


# ---------------------------------------------------------------------------
# Paging and endpoint records

record("Pagination", "Pagination metadata for admin list responses.", [
    field("total", "i64", "Total number of items matching the query across all pages."),
    field("limit", "i32", "Page size used for this response."),
    field("offset", "i32", "Starting index of this page within the full result set."),
])

record("EndpointTag", "Tag reference as returned on an endpoint.", [
    field("tag_id", "i32", "Tag identifier."),
    field("label", "str", "Tag label."),
])

record("Endpoint", "Summary representation of an endpoint in list responses.", [
    field("id", "str", "Unique endpoint identifier."),
    field("name", "str", "Velmora-assigned subdomain."),
    field("label", "opt[str]", "Human-readable label."),
    field("status", "str", "Current operational status (e.g. `active`, `paused`)."),
    field("chain", "str", "Blockchain the endpoint serves (e.g. `ethereum`)."),
    field("network", "str", "Specific network within the chain (e.g. `mainnet`)."),
    field("is_dedicated", "bool", "Whether the endpoint is dedicated."),
    field("is_flat_rate", "bool", "Whether the endpoint is billed at a flat rate."),
    field("http_url", "str", "HTTP RPC URL."),
    field("wss_url", "opt[str]", "WebSocket RPC URL, when available."),
    field("tags", "list[EndpointTag]", "Tags applied to the endpoint.", default=True),
    field("is_multichain", "bool",
          "Whether the endpoint is configured to serve multiple chains/networks.", default=True),
])

# Security and endpoint-wide rate limits, nested in SingleEndpoint.

record("EndpointIpCustomHeaderOption", "Custom header option value for IP identification.", [
    field("value", "opt[str]", "Header name (e.g. `X-Forwarded-For`)."),
])

record("EndpointSecurityOptions",
       "Boolean toggles controlling which security features are enabled.", [
           field("tokens", "opt[bool]", "Whether token authentication is enforced."),
           field("jwts", "opt[bool]", "Whether JWT validation is enforced."),
           field("domain_masks", "opt[bool]", "Whether domain masking is enabled.",
                 key="domainMasks"),
           field("ips", "opt[bool]", "Whether IP whitelisting is enforced."),
           field("referrers", "opt[bool]", "Whether referrer validation is enforced."),
           field("request_filters", "opt[bool]",
                 "Whether request (method) filtering is enforced.", key="requestFilters"),
           field("ip_custom_header", "opt[EndpointIpCustomHeaderOption]",
                 "Custom header used to identify the client IP.", key="ipCustomHeader"),
       ])

record("EndpointToken", "Authentication token configured on an endpoint.", [
    field("id", "str", "Token identifier."),
    field("token", "str", "Token secret."),
])

record("EndpointJwt", "JWT configured on an endpoint for signed-request authentication.", [
    field("id", "str", "JWT identifier."),
    field("public_key", "str", "Public key used to verify signed JWTs."),
    field("kid", "str", "Key identifier (`kid`) embedded in JWT headers."),
    field("name", "str", "Human-readable name."),
])

record("EndpointReferrer", "Allowed referrer entry for request-origin validation.", [
    field("id", "str", "Referrer entry identifier."),
    field("referrer", "opt[str]", "Allowed referrer URL or domain."),
])

record("EndpointDomainMask", "Domain mask configured on an endpoint.", [
    field("id", "str", "Domain mask identifier."),
    field("domain", "str", "Masking domain."),
])

record("EndpointIp", "Whitelisted IP address on an endpoint.", [
    field("id", "str", "IP entry identifier."),
    field("ip", "str", "Whitelisted IP address."),
])

record("EndpointRequestFilter", "Request (method) filter configured on an endpoint.", [
    field("id", "str", "Filter identifier."),
    field("method", "list[str]", "Whitelisted RPC methods.", default=True),
])

record("EndpointSecurity",
       "Security configuration for an endpoint \u2014 the aggregate of tokens, JWTs,\n"
       "referrers, domain masks, IPs, and request filters plus their enabled\n"
       "toggles.", [
           field("options", "opt[EndpointSecurityOptions]", "Per-feature enabled/disabled toggles."),
           field("tokens", "opt[list[EndpointToken]]",
                 "Authentication tokens configured on the endpoint."),
           field("jwts", "opt[list[EndpointJwt]]", "JWTs configured on the endpoint."),
           field("referrers", "opt[list[EndpointReferrer]]", "Allowed referrer URLs/domains."),
           field("domain_masks", "opt[list[EndpointDomainMask]]", "Configured domain masks."),
           field("ips", "opt[list[EndpointIp]]", "Whitelisted IP addresses."),
           field("request_filters", "opt[list[EndpointRequestFilter]]",
                 "Request (method) filters."),
       ])

record("EndpointRateLimits", "Rate limits applied to an endpoint.", [
    field("rate_limit_by_ip", "opt[bool]",
          "Whether rate limits are applied per client IP instead of per endpoint."),
    field("account", "opt[i32]", "Account-level rate limit, when applicable."),
    field("rps", "opt[i32]", "Requests per second."),
    field("rpm", "opt[i32]", "Requests per minute."),
    field("rpd", "opt[i32]", "Requests per day."),
])

envelope("GetEndpointSecurityResponse", "Response from `get_endpoint_security`.",
         "opt[EndpointSecurity]", "The endpoint's security configuration.")

record("SingleEndpoint",
       "Full representation of a single endpoint, including its security and rate limits.", [
           field("id", "str", "Unique endpoint identifier."),
           field("label", "opt[str]", "Human-readable label."),
           field("status", "opt[str]", "Current operational status."),
           field("chain", "str", "Blockchain the endpoint serves."),
           field("network", "str", "Specific network within the chain."),
           field("http_url", "str", "HTTP RPC URL."),
           field("wss_url", "opt[str]", "WebSocket RPC URL, when available."),
           field("security", "opt[EndpointSecurity]", "Endpoint security configuration."),
           field("rate_limits", "opt[EndpointRateLimits]", "Endpoint rate limits."),
           field("tags", "list[EndpointTag]", "Tags applied to the endpoint.", default=True),
           field("is_multichain", "bool",
                 "Whether the endpoint is configured to serve multiple chains/networks.",
                 default=True),
       ])

envelope("ShowEndpointResponse", "Response from `show_endpoint`.",
         "opt[SingleEndpoint]", "The endpoint, when found.")

envelope("CreateEndpointResponse", "Response from `create_endpoint`.",
         "SingleEndpoint", "The newly created endpoint.")

# Requests of the endpoint operations. GetEndpointsRequest becomes query
# pairs (written by admin::endpoints_query); the others are JSON bodies.

record("GetEndpointsRequest", "Parameters for `get_endpoints`.", [
    field("limit", "opt[i32]", "Maximum number of endpoints returned."),
    field("offset", "opt[i32]", "Starting index into the result set."),
    field("search", "opt[str]", "Search by subdomain or label."),
    field("sort_by", "opt[str]", "Field to sort results by."),
    field("sort_direction", "opt[str]", "Sort direction (`asc` or `desc`)."),
    field("networks", "opt[list[str]]", "Filter results to endpoints on these networks."),
    field("statuses", "opt[list[str]]", "Filter results to endpoints in these statuses."),
    field("labels", "opt[list[str]]", "Filter results by label."),
    field("dedicated", "opt[bool]", "When true, return only dedicated endpoints."),
    field("is_flat_rate", "opt[bool]", "When true, return only flat-rate endpoints."),
    field("tag_ids", "opt[list[i32]]", "Filter results by associated tag ids."),
    field("tag_labels", "opt[list[str]]", "Filter results by associated tag labels."),
], read=False)

record("CreateEndpointRequest", "Parameters for `create_endpoint`.", [
    field("chain", "opt[str]", "Blockchain the endpoint should serve (e.g. `ethereum`)."),
    field("network", "opt[str]", "Specific network within the chain (e.g. `mainnet`)."),
], read=False, write=True)

record("UpdateEndpointRequest", "Parameters for `update_endpoint`.", [
    field("label", "opt[str]", "New human-readable label."),
], read=False, write=True)

record("UpdateEndpointStatusRequest", "Parameters for `update_endpoint_status`.", [
    field("status", "str", "New status (`active` or `paused`)."),
], read=False, write=True)

record("CreateTagRequest", "Parameters for `create_tag` (on a specific endpoint).", [
    field("label", "opt[str]", "Label for the new tag. Maximum 25 characters."),
], read=False, write=True)

record("GetEndpointsResponse", "Response from `get_endpoints`.", [
    field("data", "list[Endpoint]", "Endpoints on the current page.", default=True),
    field("pagination", "opt[Pagination]", "Pagination metadata for the response."),
    field("error", "opt[str]", ERROR_DOC),
])

envelope("UpdateEndpointStatusResponse", "Response from `update_endpoint_status`.",
         "opt[str]", "Confirmation string returned by the API.")

# ---------------------------------------------------------------------------
# Account tags

record("AccountTag", "An account-level tag, shared across endpoints.", [
    field("id", "i32", "Tag identifier."),
    field("label", "str", "Tag label."),
    field("usage_count", "i32", "Number of endpoints the tag is applied to."),
])

record("ListTagsData", "Inner data wrapper for `list_tags`.", [
    field("tags", "list[AccountTag]", "Tags on the account.", default=True),
])

envelope("ListTagsResponse", "Response from `list_tags`.", "opt[ListTagsData]", "Account tags payload.")

record("RenameTagRequest", "Parameters for `rename_tag`.", [
    field("label", "str", "New label for the tag."),
], read=False, write=True)

envelope("RenameTagResponse", "Response from `rename_tag`.", "opt[AccountTag]", "The renamed tag.")

record("DeleteAccountTagData", "Inner data for `delete_account_tag`.", [
    field("success", "bool", "`true` when the tag was deleted."),
])

envelope("DeleteAccountTagResponse", "Response from `delete_account_tag`.",
         "opt[DeleteAccountTagData]", "Deletion result.")

# ---------------------------------------------------------------------------
# Bulk operations

record("BulkOperationResult", "Per-endpoint result within a bulk response.", [
    field("id", "str", "Endpoint id the result refers to."),
    field("success", "bool", "Whether the operation succeeded for this endpoint."),
])

record("BulkTag", "Tag reference returned on bulk tag operations.", [
    field("tag_id", "i32", "Tag identifier."),
    field("label", "str", "Tag label."),
])

record("BulkUpdateEndpointStatusRequest", "Parameters for `bulk_update_endpoint_status`.", [
    field("ids", "list[str]", "Endpoint ids to update."),
    field("status", "str", "Target status (`active` or `paused`)."),
], read=False, write=True)

record("BulkAddTagRequest", "Parameters for `bulk_add_tag`.", [
    field("ids", "list[str]", "Endpoint ids to tag."),
    field("label", "str",
          "Label of the tag to apply (created if it doesn't exist). Maximum 25 characters."),
], read=False, write=True)

record("BulkRemoveTagRequest", "Parameters for `bulk_remove_tag`.", [
    field("ids", "list[str]", "Endpoint ids to untag."),
    field("tag_id", "i32", "Tag to remove."),
], read=False, write=True)

def _bulk_summary(updated_doc):
    """The counts and per-endpoint results every bulk response carries."""
    return [
        field("total", "i32", "Total number of endpoints processed."),
        field("updated_count", "i32", updated_doc),
        field("failed_count", "i32", "Number that failed."),
        field("results", "list[BulkOperationResult]", "Per-endpoint outcomes.", default=True),
    ]


record("BulkUpdateEndpointStatusData", "Summary data for a `bulk_update_endpoint_status` response.",
       _bulk_summary("Number successfully updated."))

record("BulkAddTagData", "Summary data for a `bulk_add_tag` response.",
       _bulk_summary("Number successfully tagged.") + [field("tag", "BulkTag", "The tag that was applied.")])

record("BulkRemoveTagData", "Summary data for a `bulk_remove_tag` response.",
       _bulk_summary("Number successfully updated."))

envelope("BulkUpdateEndpointStatusResponse", "Response from `bulk_update_endpoint_status`.",
         "opt[BulkUpdateEndpointStatusData]", "Bulk update summary.")

envelope("BulkAddTagResponse", "Response from `bulk_add_tag`.",
         "opt[BulkAddTagData]", "Bulk add-tag summary.")

envelope("BulkRemoveTagResponse", "Response from `bulk_remove_tag`.",
         "opt[BulkRemoveTagData]", "Bulk remove-tag summary.")

# ---------------------------------------------------------------------------
# Endpoint logs (the log responses have no `error` member)

record("GetEndpointLogsRequest", "Parameters for `get_endpoint_logs`.", [
    field("from", "str", "Start of the query window (timestamp)."),
    field("to", "str", "End of the query window (timestamp)."),
    field("include_details", "opt[bool]",
          "When true, include full request/response payloads in each entry."),
    field("limit", "opt[i32]", "Maximum number of log entries returned."),
    field("next_at", "opt[str]",
          "Cursor returned by a previous page; pass to fetch the next page."),
], read=False)

record("LogDetails", "Raw request/response payloads attached to a log entry.", [
    field("request", "opt[str]", "JSON-encoded request body (truncated at 2KB)."),
    field("response", "opt[str]", "JSON-encoded response body (truncated at 2KB)."),
])

record("EndpointLog", "A single endpoint log entry.", [
    field("timestamp", "str", "Time the request was received."),
    field("method", "opt[str]", "RPC method called (e.g. `eth_blockNumber`)."),
    field("network", "opt[str]", "Network the request was routed to."),
    field("http_method", "opt[str]", "HTTP verb (e.g. `POST`)."),
    field("status", "opt[i32]", "Response HTTP status code."),
    field("error_code", "opt[i64]", "JSON-RPC error code, when present."),
    field("url", "opt[str]", "Request URL."),
    field("request_id", "opt[str]", "Request UUID used to fetch full log details."),
    field("details", "opt[LogDetails]", "Full payloads, included when requested."),
])

record("GetEndpointLogsResponse", "Response from `get_endpoint_logs`.", [
    field("data", "list[EndpointLog]", "Log entries on the current page.", default=True),
    field("next_at", "opt[str]",
          "Cursor for the next page; `None` when there are no more entries."),
])

record("GetLogDetailsResponse", "Response from `get_log_details`.", [
    field("data", "opt[LogDetails]", "Raw request and response payloads for the log entry."),
])

# ---------------------------------------------------------------------------
# Endpoint URLs

record("EndpointUrl", "HTTP/WSS URL pair for a single network on a multichain endpoint.", [
    field("http_url", "str", "HTTP RPC URL."),
    field("wss_url", "opt[str]", "WebSocket RPC URL, when available."),
])

# multichain_urls: a key that occurs twice keeps its last value.
record("GetEndpointUrlsData",
       "Inner data for `get_endpoint_urls` \u2014 the http/wss URLs for the endpoint and,\n"
       "when the endpoint is multichain, a per-network map of additional URLs.", [
           field("http_url", "str", "HTTP RPC URL."),
           field("wss_url", "opt[str]", "WebSocket RPC URL, when available."),
           field("multichain_urls", "opt[map[EndpointUrl]]",
                 "Per-network URLs for multichain endpoints; `None` for single-chain endpoints."),
       ])

envelope("GetEndpointUrlsResponse", "Response from `get_endpoint_urls`.",
         "opt[GetEndpointUrlsData]", "URLs for the endpoint.")

# ---------------------------------------------------------------------------
# Endpoint and account metrics

METRIC_PERIOD_DOC = "Time period (`hour`, `day`, `week`, or `month`)."

record("GetEndpointMetricsRequest", "Parameters for `get_endpoint_metrics`.", [
    field("period", "str", METRIC_PERIOD_DOC),
    field("metric", "str",
          "Metric name (e.g. `method_calls_over_time`, `response_status_breakdown`)."),
], read=False)

record("GetAccountMetricsRequest", "Parameters for `get_account_metrics`.", [
    field("period", "str", METRIC_PERIOD_DOC),
    field("metric", "str", "Metric name (e.g. `method_calls_over_time`, `credits_over_time`)."),
    field("percentile", "opt[str]",
          "Optional percentile for latency metrics (e.g. `p50`, `p95`, `p99`)."),
], read=False)

_tag = field("tag", "list[str]",
             "Tag identifying the series. Single-axis metrics return a one-element\n"
             "vector (e.g. `[\"total\"]`, `[\"p95\"]`); multi-axis metrics return the\n"
             "key/value pair (e.g. `[\"network\", \"arbitrum-mainnet\"]`).",
             # The key is required; null gives an empty list, a lone string a
             # list of one.
             read_with="velmora::admin::read_metric_tag",
             read_with_header="core/admin/metric_tag.hpp")

record("EndpointMetric",
       "A single metric series, consisting of a descriptive tag and timestamped data points.", [
           field("data", "list[list[i64]]", "Data points, each as `[timestamp, value]`."),
           _tag,
       ])

record("GetEndpointMetricsResponse", "Response from `get_endpoint_metrics`.", [
    field("data", "list[EndpointMetric]", "Metric series returned for the endpoint.",
          default=True),
    field("error", "opt[str]", ERROR_DOC),
])

record("GetAccountMetricsResponse", "Response from `get_account_metrics`.", [
    field("data", "list[EndpointMetric]", "Metric series returned for the account.",
          default=True),
    field("error", "opt[str]", ERROR_DOC),
])

# ---------------------------------------------------------------------------
# The Admin client, its methods in the order of its method table (the
# endpoint-security, rate-limit and account operations included).

A = "velmora::admin::"


def _usage(name, returns, doc):
    return method(name, [param("start_time", "opt[i64]"), param("end_time", "opt[i64]")],
                  returns, doc, op=A + name)


def _account(name, returns, params, doc):
    return method(name, params, returns, doc, op=A + name)


ID = param("id", "str")

client("AdminApiClient", [
    method("get_endpoints", [
        param("limit", "opt[i32]"),
        param("offset", "opt[i32]"),
        param("search", "opt[str]"),
        param("sort_by", "opt[str]"),
        param("sort_direction", "opt[str]"),
        param("networks", "opt[list[str]]"),
        param("statuses", "opt[list[str]]"),
        param("labels", "opt[list[str]]"),
        param("dedicated", "opt[bool]"),
        param("is_flat_rate", "opt[bool]"),
        param("tag_ids", "opt[list[i32]]"),
        param("tag_labels", "opt[list[str]]"),
    ], "GetEndpointsResponse",
        "Returns a paginated list of endpoints on the account. Supports searching\n"
        "by subdomain or label, filtering by networks, statuses, labels, and\n"
        "tags, and sorting. The response includes endpoint metadata (id, label,\n"
        "status, chain/network, HTTP and WebSocket URLs, tags) plus\n"
        "total/limit/offset pagination info.",
        op=A + "get_endpoints"),
    method("create_endpoint", [param("chain", "opt[str]"), param("network", "opt[str]")],
           "CreateEndpointResponse",
           "Creates a new endpoint for a given blockchain and network. Requires\n"
           "`chain` and `network`; returns the new endpoint with its HTTP and\n"
           "WebSocket URLs, default security configuration (tokens, JWTs, IPs,\n"
           "domain masks, CORS), and rate limits.",
           op=A + "create_endpoint"),
    method("show_endpoint", [ID], "ShowEndpointResponse",
           "Returns details for a specific endpoint by ID.",
           op=A + "show_endpoint"),
    method("update_endpoint", [ID, param("label", "opt[str]")], None,
           "Updates editable fields on an endpoint (e.g. its label). Returns a\n"
           "boolean indicating whether the update succeeded.",
           op=A + "update_endpoint"),
    method("archive_endpoint", [ID], None,
           "Archives an endpoint. The API uses `DELETE` but the effect is archival\n"
           "rather than permanent deletion.",
           op=A + "archive_endpoint"),
    method("update_endpoint_status", [ID, param("status", "str")],
           "UpdateEndpointStatusResponse",
           "Pauses or unpauses an endpoint by setting its status to `active` or\n"
           "`paused`.",
           op=A + "update_endpoint_status"),
    method("create_tag", [ID, param("label", "opt[str]")], None,
           "Creates a new tag on a specific endpoint from a label. Returns the new\n"
           "tag with its id, account info, and timestamps.",
           op=A + "create_tag"),
    method("delete_tag", [ID, param("tag_id", "str")], None,
           "Removes a tag from a specific endpoint by tag id.",
           op=A + "delete_tag"),
    _usage("get_usage", "GetUsageResponse",
           "Returns account RPC usage totals for an optional time range. The\n"
           "response includes `credits_used`, `credits_remaining`, the account\n"
           "`limit`, any `overages`, and the queried time window."),
    _usage("get_usage_by_endpoint", "GetUsageByEndpointResponse",
           "Returns RPC usage broken down per endpoint over an optional time range.\n"
           "Each entry includes endpoint metadata, aggregate `credits_used` and\n"
           "`requests`, and a per-method credit breakdown."),
    _usage("get_usage_by_method", "GetUsageByMethodResponse",
           "Returns RPC usage grouped by method over an optional time range. Each\n"
           "entry includes the method name, credits consumed, and archival status.\n"
           "Ranges longer than one week are rounded to midnight UTC."),
    _usage("get_usage_by_chain", "GetUsageByChainResponse",
           "Returns RPC usage grouped by chain over an optional time range. Each\n"
           "entry includes the chain and its credit consumption."),
    method("get_endpoint_logs", [
        ID,
        param("from_time", "str"),
        param("to_time", "str"),
        param("include_details", "opt[bool]"),
        param("limit", "opt[i32]"),
        param("next_at", "opt[str]"),
    ], "GetEndpointLogsResponse",
        "Returns activity logs for a specific endpoint. Supports filtering by\n"
        "timestamp range and pagination. Each log entry includes timestamp,\n"
        "HTTP method, network, status code, and error data; full request/response\n"
        "bodies can be included when requested.",
        op=A + "get_endpoint_logs"),
    method("get_log_details", [ID, param("request_id", "str")], "GetLogDetailsResponse",
           "Returns the raw request and response payloads for a specific log entry\n"
           "on an endpoint, identified by request UUID. Both payloads are\n"
           "JSON-encoded strings and are truncated at 2KB.",
           op=A + "get_log_details"),
    method("get_security_options", [ID], "GetSecurityOptionsResponse",
           "Returns the security options for an endpoint \u2014 an object of security\n"
           "feature toggles with their current enabled/disabled status.",
           op=A + "get_security_options"),
    method("update_security_options", [
        ID,
        param("tokens", "opt[str]"),
        param("referrers", "opt[str]"),
        param("jwts", "opt[str]"),
        param("ips", "opt[str]"),
        param("domain_masks", "opt[str]"),
        param("hsts", "opt[str]"),
        param("cors", "opt[str]"),
        param("request_filters", "opt[str]"),
        param("ip_custom_header", "opt[str]"),
    ], "UpdateSecurityOptionsResponse",
        "Updates which security features are enabled on an endpoint. Each option\n"
        "in the submitted object can be toggled `enabled` or `disabled` \u2014\n"
        "examples include token auth, JWT validation, IP restrictions, CORS,\n"
        "HSTS, referrer validation, and domain masking.",
        op=A + "update_security_options"),
    method("create_token", [ID], None,
           "Generates a new authentication token for an endpoint.",
           op=A + "create_token"),
    method("delete_token", [ID, param("token_id", "str")], "DeleteBoolResponse",
           "Revokes a token on an endpoint by token id.",
           op=A + "delete_token"),
    method("create_referrer", [ID, param("referrer", "str")], None,
           "Adds a referrer to an endpoint's security settings, specifying which\n"
           "external URL or domain is permitted to call the endpoint.",
           op=A + "create_referrer"),
    method("delete_referrer", [ID, param("referrer_id", "str")], "DeleteBoolResponse",
           "Removes a referrer from an endpoint's security settings by referrer id.",
           op=A + "delete_referrer"),
    method("create_ip", [ID, param("ip", "str")], None,
           "Adds an IP address to an endpoint's security whitelist.",
           op=A + "create_ip"),
    method("delete_ip", [ID, param("ip_id", "str")], "DeleteBoolResponse",
           "Removes an IP address from an endpoint's security whitelist by ip id.",
           op=A + "delete_ip"),
    method("create_domain_mask", [ID, param("domain_mask", "opt[str]")], None,
           "Adds a domain mask to an endpoint \u2014 a custom domain used to hide the\n"
           "endpoint's Velmora URL so requests can be routed through your own\n"
           "domain.",
           op=A + "create_domain_mask"),
    method("delete_domain_mask",
           [ID, param("domain_mask_id", "str")], "DeleteBoolResponse",
           "Removes a domain mask from an endpoint by domain mask id.",
           op=A + "delete_domain_mask"),
    method("create_jwt", [
        ID, param("kid", "str"), param("public_key", "str"), param("name", "str"),
    ], None,
        "Creates a new JWT for endpoint authentication. Accepts a public key,\n"
        "key id (`kid`), and token name.",
        op=A + "create_jwt"),
    method("delete_jwt", [ID, param("jwt_id", "str")], None,
           "Removes a JWT from an endpoint's security configuration by jwt id,\n"
           "revoking its access.",
           op=A + "delete_jwt"),
    method("create_request_filter",
           [ID, param("method", "list[str]")], "CreateRequestFilterResponse",
           "Creates a request filter on an endpoint \u2014 a method whitelist that\n"
           "restricts which RPC methods may be called. Accepts an array of method\n"
           "names; other methods are blocked.",
           op=A + "create_request_filter"),
    method("update_request_filter", [
        ID, param("request_filter_id", "str"), param("method", "opt[list[str]]"),
    ], None,
        "Updates an existing request filter on an endpoint, replacing the\n"
        "whitelisted method list.",
        op=A + "update_request_filter"),
    method("delete_request_filter", [ID, param("request_filter_id", "str")], None,
           "Removes a request filter from an endpoint's security configuration by\n"
           "request filter id.",
           op=A + "delete_request_filter"),
    method("enable_multichain", [ID], None,
           "Enables multichain functionality on an endpoint, allowing a single\n"
           "endpoint to serve multiple chains.",
           op=A + "enable_multichain"),
    method("disable_multichain", [ID], None,
           "Disables multichain functionality on an endpoint.",
           op=A + "disable_multichain"),
    method("create_or_update_ip_custom_header",
           [ID, param("header_name", "str")], "CreateOrUpdateIpCustomHeaderResponse",
           "Sets the custom HTTP header used to identify the client IP for an\n"
           "endpoint (for example, `X-Forwarded-For`). This header is used by\n"
           "IP-based security features to resolve the real client address when\n"
           "requests are proxied.",
           op=A + "create_or_update_ip_custom_header"),
    method("delete_ip_custom_header", [ID], "DeleteBoolResponse",
           "Removes the custom IP header configuration from an endpoint.",
           op=A + "delete_ip_custom_header"),
    method("get_method_rate_limits", [ID], "GetMethodRateLimitsResponse",
           "Returns the method rate limits configured on an endpoint, including\n"
           "each limiter's interval, methods, rate, and status.",
           op=A + "get_method_rate_limits"),
    method("create_method_rate_limit", [
        ID, param("interval", "str"), param("methods", "list[str]"), param("rate", "i32"),
    ], "CreateMethodRateLimitResponse",
        "Creates a per-method rate limit on an endpoint. A method rate limit\n"
        "caps specific RPC methods rather than the endpoint as a whole, defined\n"
        "by an `interval` (e.g. `second`), the target `methods`, and a `rate`.",
        op=A + "create_method_rate_limit"),
    method("update_method_rate_limit", [
        ID,
        param("method_rate_limit_id", "str"),
        param("methods", "opt[list[str]]"),
        param("status", "opt[str]"),
        param("rate", "opt[i32]"),
    ], "UpdateMethodRateLimitResponse",
        "Updates an existing method rate limit on an endpoint. Accepts the\n"
        "methods to apply the limit to, the desired `status`, and the `rate`.",
        op=A + "update_method_rate_limit"),
    method("delete_method_rate_limit",
           [ID, param("method_rate_limit_id", "str")], None,
           "Removes a method rate limit from an endpoint by method rate limit id.",
           op=A + "delete_method_rate_limit"),
    method("update_rate_limits", [
        ID, param("rps", "opt[i32]"), param("rpm", "opt[i32]"), param("rpd", "opt[i32]"),
    ], None,
        "Partial update of the endpoint-level rate-limit overrides. Accepts\n"
        "`rps` (requests per second), `rpm` (requests per minute), and `rpd`\n"
        "(requests per day). Only buckets passed are modified \u2014 omitted buckets\n"
        "are left unchanged. Values are capped by the account's plan tier.",
        op=A + "update_rate_limits"),
    method("get_rate_limits", [ID], "GetRateLimitsResponse",
           "Returns the endpoint-level rate limits currently enforced, with each\n"
           "row identifying its bucket (`rps`/`rpm`/`rpd`), value, and source\n"
           "(`plan_default` or `user_override`). User-set overrides expose an\n"
           "`override_id` that can be passed to `delete_rate_limit_override`.",
           op=A + "get_rate_limits"),
    method("delete_rate_limit_override", [ID, param("override_id", "str")], None,
           "Deletes a user-set rate-limit override by its UUID. Plan defaults are\n"
           "not deletable.",
           op=A + "delete_rate_limit_override"),
    method("get_endpoint_urls", [ID], "GetEndpointUrlsResponse",
           "Returns the HTTP and WebSocket URLs for the endpoint without fetching\n"
           "the full endpoint record. For multichain endpoints, `multichain_urls`\n"
           "is a per-network mapping of additional URLs; for single-chain endpoints\n"
           "it is `None`.",
           op=A + "get_endpoint_urls"),
    method("get_endpoint_metrics", [ID, param("period", "str"), param("metric", "str")],
           "GetEndpointMetricsResponse",
           "Returns time-series metrics for a specific endpoint. Requires a\n"
           "`period` (`hour`, `day`, `week`, or `month`) and a metric type such as\n"
           "`method_calls_over_time` or `response_status_breakdown`.",
           op=A + "get_endpoint_metrics"),
    method("get_account_metrics",
           [param("period", "str"), param("metric", "str"), param("percentile", "opt[str]")],
           "GetAccountMetricsResponse",
           "Returns aggregated metrics across all endpoints on the account. Accepts\n"
           "a `period` (`hour`, `day`, `week`, or `month`) and a metric type such\n"
           "as `method_calls_over_time` or `credits_over_time`.",
           op=A + "get_account_metrics"),
    _account("list_chains", "ListChainsResponse", [],
             "Returns all chains supported by Velmora along with their networks.\n"
             "Each entry includes the chain slug and its network slugs and names."),
    _account("account_info", "AccountInfoResponse", [],
             "Returns details about the account, including its id, name, creation\n"
             "timestamp, billing version, and current subscription."),
    _account("get_api_credits", "GetApiCreditsResponse", [param("chain", "str")],
             "Returns the per-method API credit costs for a chain, identified by its\n"
             "slug (the same slugs returned by `list_chains`, e.g. `ethereum`). Each\n"
             "item carries the RPC `method` name and its `credits` cost. An unknown\n"
             "chain slug raises `ApiError` with status 404."),
    _account("tooling_access_status", "ToolingAccessStatus", [],
             "Returns the current Tooling Access status for the account. Inspect\n"
             "`enabled` to decide whether to enable provisioning."),
    _account("enable_tooling_access", "ToolingAccessStatus", [],
             "Enables (provisions) Tooling Access. Idempotent. Requires an admin role\n"
             "and an eligible plan."),
    _account("disable_tooling_access", "ToolingAccessStatus", [],
             "Disables Tooling Access, pausing the endpoint. Idempotent."),
    _account("mint_tooling_token", "CachedToken", [],
             "Mints a short-lived session JWT for the provisioned Tooling Access\n"
             "endpoint. Returns the endpoint URL, the JWT, and its expiry. Requires\n"
             "Tooling Access to be enabled first."),
    _account("list_invoices", "ListInvoicesResponse", [],
             "Returns the account's invoices, including id, status, billing reason,\n"
             "amounts due and paid, line items with descriptions and billing periods,\n"
             "and creation timestamps."),
    _account("list_payments", "ListPaymentsResponse", [],
             "Returns all payments on the account, including amount, status, card\n"
             "last-four, timestamp, currency, and marketplace spending."),
    _account("list_teams", "ListTeamsResponse", [],
             "Returns all teams on the account. Each team includes its id, name,\n"
             "member count, and member details (roles, contact info, account status)."),
    _account("create_team", "CreateTeamResponse", [param("name", "str")],
             "Creates a new team. Requires a `name`; returns the new team with its\n"
             "id, name, default role, and member count."),
    _account("get_team", "GetTeamResponse", [param("id", "i64")],
             "Returns a specific team by id, including active members with their\n"
             "roles and contact info plus any pending invites."),
    _account("delete_team", "DeleteTeamResponse", [param("id", "i64")],
             "Deletes a team by id. The team must have no members before it can be\n"
             "deleted."),
    _account("list_team_endpoints", "ListTeamEndpointsResponse", [param("id", "i64")],
             "Returns the endpoints accessible to a given team. Each entry includes\n"
             "the endpoint id, subdomain, chain, and network."),
    _account("update_team_endpoints", "UpdateTeamEndpointsResponse",
             [param("id", "i64"), param("endpoint_ids", "list[str]")],
             "Assigns or unassigns endpoints for a team. Pass an array of endpoint ids\n"
             "to set the team's accessible endpoints; pass an empty array to remove\n"
             "all associations."),
    _account("invite_team_member", "InviteTeamMemberResponse", [
        param("id", "i64"), param("email", "str"),
        param("full_name", "opt[str]"), param("role", "opt[str]"),
    ],
        "Invites a user to a team by email. For new users, `full_name` and\n"
        "`role` (`admin`, `viewer`, or `billing`) are also required. Returns the\n"
        "invited user's profile and invitation status."),
    _account("remove_team_member", "RemoveTeamMemberResponse", [
        param("id", "i64"), param("user_id", "i64"), param("destroy_user", "opt[bool]"),
    ],
        "Removes a user from a team by team id and user id."),
    _account("resend_team_invite", "ResendTeamInviteResponse",
             [param("id", "i64"), param("user_id", "i64")],
             "Resends the invitation email to a pending team member, identified by\n"
             "team id and user id."),
    method("bulk_update_endpoint_status", [param("ids", "list[str]"), param("status", "str")],
           "BulkUpdateEndpointStatusResponse",
           "Pauses or unpauses multiple endpoints in a single call. Accepts an\n"
           "array of endpoint ids and a target status (`active` or `paused`);\n"
           "returns per-endpoint success/failure results plus totals.",
           op=A + "bulk_update_endpoint_status"),
    method("bulk_add_tag", [param("ids", "list[str]"), param("label", "str")],
           "BulkAddTagResponse",
           "Applies a single tag label to multiple endpoints in one call. Returns\n"
           "totals for affected endpoints, successes, and failures, plus the tag\n"
           "that was applied.",
           op=A + "bulk_add_tag"),
    method("bulk_remove_tag", [param("ids", "list[str]"), param("tag_id", "i32")],
           "BulkRemoveTagResponse",
           "Removes a tag from multiple endpoints in one call, identified by an\n"
           "array of endpoint ids and a tag id.",
           op=A + "bulk_remove_tag"),
    method("list_tags", [], "ListTagsResponse",
           "Returns all account-level tags, including tags with zero associated\n"
           "endpoints. Each tag includes its id, label, and endpoint usage count.",
           op=A + "list_tags"),
    method("rename_tag", [param("id", "i32"), param("label", "str")], "RenameTagResponse",
           "Updates the label of an account tag. Because the tag is shared across\n"
           "endpoints, all associated endpoints reflect the new label immediately.",
           op=A + "rename_tag"),
    method("delete_account_tag", [param("id", "i32")], "DeleteAccountTagResponse",
           "Deletes an account-level tag. The tag must first be removed from all\n"
           "endpoints before it can be deleted.",
           op=A + "delete_account_tag"),
    _usage("get_usage_by_tag", "GetUsageByTagResponse",
           "Returns RPC usage grouped by endpoint tag over an optional time range.\n"
           "Each entry includes the tag id, label, credits consumed, and request\n"
           "count."),
    method("get_endpoint_security", [ID], "GetEndpointSecurityResponse",
           "Returns the full security configuration for an endpoint in a single\n"
           "call, without loading the entire endpoint object. The response includes\n"
           "tokens, JWTs, referrers, domain masks, IPs, and a security options\n"
           "object describing which features are enabled.",
           op=A + "get_endpoint_security"),
])
