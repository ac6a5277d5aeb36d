"""Admin API, account: usage, the chain catalogue, account information, API
credits, billing, teams and Tooling Access. The operations live in
core/admin/{usage,chains,account,api_credits,billing,teams,tooling_access};
the client's method table is in admin_endpoints.py."""
from _dsl import envelope, field, record

# ---------------------------------------------------------------------------
# Usage

record("GetUsageRequest",
       "Parameters for the account usage methods (`get_usage`, `get_usage_by_*`).\n"
       "Both bounds are optional; omit for account-to-date totals.", [
           field("start_time", "opt[i64]", "Start of the query window (Unix timestamp)."),
           field("end_time", "opt[i64]", "End of the query window (Unix timestamp)."),
       ], read=False)

START_DOC = "Start of the queried window."
END_DOC = "End of the queried window."

record("UsageData", "Aggregate account usage for a time window.", [
    field("credits_used", "i64", "Credits consumed during the window."),
    field("credits_remaining", "opt[i64]", "Credits still available, when the plan has a finite limit."),
    field("limit", "opt[i64]", "Plan's credit limit, when applicable."),
    field("overages", "opt[i64]", "Credits consumed beyond the plan limit."),
    field("start_time", "i64", START_DOC),
    field("end_time", "i64", END_DOC),
])

record("MethodUsage", "Per-method usage row.", [
    field("method_name", "str", "RPC method name."),
    field("credits_used", "i64", "Credits consumed by this method."),
    field("archive", "opt[bool]", "Whether the call required an archival node."),
    field("network", "opt[str]", "Network the calls targeted."),
    field("chain", "opt[str]", "Chain the calls targeted."),
])

record("EndpointUsage", "Per-endpoint usage row.", [
    field("name", "str", "Endpoint subdomain."),
    field("chain", "opt[str]", "Blockchain the endpoint serves."),
    field("network", "opt[str]", "Network within the chain."),
    field("status", "opt[str]", "Operational status during the window."),
    field("credits_used", "i64", "Total credits consumed by this endpoint."),
    field("label", "opt[str]", "Human-readable label."),
    field("methods_breakdown", "list[MethodUsage]", "Per-method credit breakdown.", default=True),
    field("requests", "opt[i64]", "Request count during the window."),
])

record("ChainUsage", "Per-chain usage row.", [
    field("name", "str", "Chain name or slug."),
    field("credits_used", "i64", "Credits consumed on the chain."),
])

record("TagUsage", "Per-tag usage row.", [
    field("tag_id", "opt[i32]", "Tag identifier."),
    field("label", "str", "Tag label."),
    field("credits_used", "i64", "Credits consumed by endpoints with this tag."),
    field("requests", "i64", "Request count during the window."),
])


def _breakdown(name, doc, rows_field, row, rows_doc):
    """A breakdown payload: its rows, then the queried window."""
    return record(name, doc, [
        field(rows_field, f"list[{row}]", rows_doc, default=True),
        field("start_time", "opt[i64]", START_DOC),
        field("end_time", "opt[i64]", END_DOC),
    ])


_breakdown("UsageByEndpointData", "Inner data for `get_usage_by_endpoint`.",
           "endpoints", "EndpointUsage", "Per-endpoint rows.")
_breakdown("UsageByMethodData", "Inner data for `get_usage_by_method`.",
           "methods", "MethodUsage", "Per-method rows.")
_breakdown("UsageByChainData", "Inner data for `get_usage_by_chain`.",
           "chains", "ChainUsage", "Per-chain rows.")
_breakdown("UsageByTagData", "Inner data for `get_usage_by_tag`.",
           "tags", "TagUsage", "Per-tag rows.")

envelope("GetUsageResponse", "Response from `get_usage`.",
         "opt[UsageData]", "Aggregate usage payload.")
envelope("GetUsageByEndpointResponse", "Response from `get_usage_by_endpoint`.",
         "opt[UsageByEndpointData]", "Per-endpoint usage payload.")
envelope("GetUsageByMethodResponse", "Response from `get_usage_by_method`.",
         "opt[UsageByMethodData]", "Per-method usage payload.")
envelope("GetUsageByChainResponse", "Response from `get_usage_by_chain`.",
         "opt[UsageByChainData]", "Per-chain usage payload.")
envelope("GetUsageByTagResponse", "Response from `get_usage_by_tag`.",
         "opt[UsageByTagData]", "Per-tag usage payload.")

# ---------------------------------------------------------------------------
# Chain catalogue and API credits

record("ChainNetwork", "A network within a supported chain.", [
    field("slug", "str", "Network slug (e.g. `mainnet`)."),
    field("name", "str", "Human-readable network name."),
    field("chain_id", "opt[i64]", "Numeric chain id, when applicable."),
])

record("Chain", "A blockchain supported by Velmora along with its networks.", [
    field("slug", "str", "Chain slug (e.g. `ethereum`)."),
    field("networks", "list[ChainNetwork]", "Networks available on this chain.", default=True),
    field("is_select_chain", "opt[bool]", "Whether the chain is shown in selection UIs."),
])

envelope("ListChainsResponse", "Response from `list_chains`.",
         "list[Chain]", "Supported chains and their networks.", default=True)

record("ApiCredit", "The API credit cost of a single RPC method on a chain.", [
    field("method", "str", "RPC method name (e.g. `eth_chainId`)."),
    field("credits", "i64", "Number of API credits the method costs."),
])

envelope("GetApiCreditsResponse", "Response from `get_api_credits`.",
         "opt[list[ApiCredit]]",
         "Per-method API credit costs for the chain, when the request succeeded.\n"
         "`None` for an unknown chain slug.")

# ---------------------------------------------------------------------------
# Account information

record("AccountSubscription", "The account's current subscription.", [
    field("plan_name", "opt[str]", "Plan name (e.g. `Starter`)."),
    field("status", "opt[str]", "Subscription status (e.g. `active`)."),
    field("interval", "opt[str]", "Billing interval (e.g. `monthly`)."),
])

record("AccountInfo", "Details about a Velmora account.", [
    field("id", "i64", "Numeric account id."),
    field("name", "str", "Account name."),
    field("created_at", "str", "ISO 8601 timestamp of when the account was created."),
    field("billing_version", "opt[str]", "Billing version (e.g. `v6`)."),
    field("subscription", "opt[AccountSubscription]", "The account's current subscription, when present."),
])

envelope("AccountInfoResponse", "Response from `account_info`.",
         "opt[AccountInfo]", "Account details, when the request succeeded.")

# ---------------------------------------------------------------------------
# Billing

record("InvoiceLine", "A single line item on an invoice.", [
    field("description", "str", "Human-readable description of the line item."),
    field("amount", "i64", "Line item amount in the smallest currency unit."),
])

record("Invoice", "An invoice issued to the account.", [
    field("id", "str", "Unique invoice identifier."),
    field("status", "str", "Payment status (e.g. `paid`, `open`)."),
    field("billing_reason", "str", "Reason the invoice was generated (e.g. `subscription_cycle`)."),
    field("lines", "list[InvoiceLine]", "Line items contributing to the invoice total.", default=True),
    field("amount_due", "i64", "Amount due in the smallest currency unit."),
    field("amount_paid", "i64", "Amount already paid in the smallest currency unit."),
    field("period_start", "i64", "Start of the billing period (Unix timestamp)."),
    field("period_end", "i64", "End of the billing period (Unix timestamp)."),
    field("created", "i64", "Timestamp when the invoice was created (Unix timestamp)."),
    field("subtotal", "i64", "Subtotal before taxes and adjustments."),
])

record("ListInvoicesData", "Invoice list wrapper.", [
    field("invoices", "list[Invoice]", "Invoices on the account.", default=True),
])

envelope("ListInvoicesResponse", "Response from `list_invoices`.",
         "opt[ListInvoicesData]", "Invoice data payload.")

# Payment amounts are the service's text, never numbers.
record("Payment", "A payment recorded on the account.", [
    field("amount", "str", "Payment amount as a string in the account's currency."),
    field("card_last_4", "opt[str]", "Last four digits of the card used for the payment."),
    field("created_at", "str", "Timestamp when the payment was recorded."),
    field("currency", "str", "Currency code (e.g. `usd`)."),
    field("status", "str", "Payment status."),
    field("marketplace_amount", "opt[str]", "Portion of the payment attributed to marketplace spending."),
])

record("ListPaymentsData", "Payment list wrapper.", [
    field("payments", "list[Payment]", "Payments on the account.", default=True),
])

envelope("ListPaymentsResponse", "Response from `list_payments`.",
         "opt[ListPaymentsData]", "Payment data payload.")

# ---------------------------------------------------------------------------
# Teams

TEAM_ID_DOC = "Team identifier."
TEAM_NAME_DOC = "Team name."
MEMBERS_DOC = "Active team members."
MESSAGE_DOC = "Human-readable confirmation message."

record("TeamUser", "A team member or pending invitee.", [
    field("id", "i64", "User identifier."),
    field("full_name", "opt[str]", "Display name."),
    field("email", "str", "Email address."),
    field("role", "opt[str]", "Team role (e.g. `admin`, `viewer`, `billing`)."),
    field("status", "opt[str]", "Membership status (e.g. `active`, `pending`)."),
    field("created_at", "opt[str]", "When the user was added."),
    field("photo_url", "opt[str]", "Profile photo URL."),
    field("account_primary_user", "opt[bool]", "Whether this user is the primary user on the account."),
])

record("TeamSummary", "Summary representation of a team in list responses.", [
    field("id", "i64", TEAM_ID_DOC),
    field("name", "str", TEAM_NAME_DOC),
    field("members_count", "opt[i64]", "Current member count."),
    field("users", "list[TeamUser]", MEMBERS_DOC, default=True),
])

record("TeamDetail", "Full team detail including pending invites.", [
    field("id", "i64", TEAM_ID_DOC),
    field("name", "str", TEAM_NAME_DOC),
    field("default_role", "opt[str]", "Default role assigned to newly invited members."),
    field("members_count", "opt[i64]", "Current member count."),
    field("users", "list[TeamUser]", MEMBERS_DOC, default=True),
    field("pending_invites", "list[TeamUser]", "Invites that have not yet been accepted.", default=True),
])

record("TeamEndpoint", "A team's endpoint association.", [
    field("id", "i64", "Endpoint identifier."),
    field("subdomain", "str", "Endpoint subdomain."),
    field("chain", "opt[str]", "Blockchain the endpoint serves."),
    field("network", "opt[str]", "Network within the chain."),
])

record("CreateTeamData", "Inner data for `create_team` responses.", [
    field("id", "i64", TEAM_ID_DOC),
    field("name", "str", TEAM_NAME_DOC),
    field("default_role", "opt[str]", "Default role for newly invited members."),
    field("members_count", "opt[i64]", "Initial member count."),
])

record("DeleteTeamData", "Inner data for `delete_team` responses.", [
    field("message", "opt[str]", MESSAGE_DOC),
])

record("TeamMessageData", "Shared message-shaped data wrapper for team operations.", [
    field("message", "opt[str]", MESSAGE_DOC),
])

record("UpdateTeamEndpointsData", "Inner data for `update_team_endpoints` responses.", [
    field("success", "opt[bool]", "`true` when the association update succeeded."),
])

# Request bodies (the methods take plain arguments and build these).
record("CreateTeamRequest", "Parameters for `create_team`.", [
    field("name", "str", TEAM_NAME_DOC),
], read=False, write=True)

record("InviteTeamMemberRequest", "Parameters for `invite_team_member`.", [
    field("email", "str", "Email address to invite."),
    field("full_name", "opt[str]", "Full name (required for new users)."),
    field("role", "opt[str]", "Team role (`admin`, `viewer`, or `billing`); required for new users."),
], read=False, write=True)

record("RemoveTeamMemberRequest", "Parameters for `remove_team_member`.", [
    field("destroy_user", "opt[bool]",
          "When true, also delete the user entirely rather than just removing them from the team."),
], read=False, write=True)

record("UpdateTeamEndpointsRequest", "Parameters for `update_team_endpoints`.", [
    field("endpoint_ids", "list[str]",
          "Endpoint ids to associate with the team; pass an empty array to remove all."),
], read=False, write=True)

envelope("ListTeamsResponse", "Response from `list_teams`.",
         "list[TeamSummary]", "Teams on the account.", default=True)
envelope("CreateTeamResponse", "Response from `create_team`.",
         "opt[CreateTeamData]", "The newly created team.")
envelope("GetTeamResponse", "Response from `get_team`.",
         "opt[TeamDetail]", "The team's full detail.")
envelope("DeleteTeamResponse", "Response from `delete_team`.",
         "opt[DeleteTeamData]", "Deletion result payload.")
envelope("ListTeamEndpointsResponse", "Response from `list_team_endpoints`.",
         "list[TeamEndpoint]", "Endpoints accessible to the team.", default=True)
envelope("UpdateTeamEndpointsResponse", "Response from `update_team_endpoints`.",
         "opt[UpdateTeamEndpointsData]", "Update result.")
envelope("InviteTeamMemberResponse", "Response from `invite_team_member`.",
         "opt[TeamUser]", "The invited user and their invitation status.")
envelope("RemoveTeamMemberResponse", "Response from `remove_team_member`.",
         "opt[TeamMessageData]", "Operation result message.")
envelope("ResendTeamInviteResponse", "Response from `resend_team_invite`.",
         "opt[TeamMessageData]", "Operation result message.")

# ---------------------------------------------------------------------------
# Tooling Access. The service's payloads are core-only; their envelope is
# read by core/admin/tooling_access.cpp. The status handed to callers is a
# read-only copy of the status payload.

record("StatusData", fields=[
    field("enabled", "bool"),
    field("endpoint_url", "opt[str]", default=True),
    field("enabled_at", "opt[str]", default=True),
    # A string, or a 64-bit integer turned into its decimal text.
    field("endpoint_id", "opt[str]", default=True,
          read_with="velmora::admin::read_optional_id",
          read_with_header="core/admin/optional_id.hpp"),
], py=False)

record("TokenData", fields=[
    field("endpoint_url", "str"),
    field("token", "str"),
    field("expires_at", "str"),
], py=False)

record("ToolingAccessStatus",
       "Current Tooling Access status for the account. `enabled` is the source of\n"
       "truth \u2014 a previously-provisioned-but-disabled account may still report a\n"
       "non-null `endpoint_url`.", [
           field("enabled", "bool"),
           field("endpoint_url", "opt[str]"),
           field("enabled_at", "opt[str]"),
           field("endpoint_id", "opt[str]",
                 "The provisioned endpoint's id. Used to fetch the per-network URL map\n"
                 "(`get_endpoint_urls`) for multichain routing. `None` on control planes\n"
                 "that don't yet return it."),
       ], read=False, readonly=True)
