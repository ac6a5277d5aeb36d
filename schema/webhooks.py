"""Webhooks API: the webhook records, the request bodies, the sixteen filter
templates with their argument wrappers, and the Webhooks client with its
methods in the order of its method table."""
from _dsl import client, enum, field, includes, method, param, record

includes("core/webhooks/webhooks.hpp", "python/webhooks_template.hpp")


# ---------------------------------------------------------------------------
# Response records

record("Webhook", "A webhook's full configuration and current state.", [
    field("id", "str", "Unique webhook identifier."),
    field("name", "str", "Human-readable webhook name."),
    field("status", "str", "Current operational state (e.g. `active`, `paused`)."),
    field("network", "str", "Blockchain network the webhook is watching."),
    field("created_at", "str", "Timestamp when the webhook was created."),
    field("updated_at", "opt[str]", "Timestamp of the most recent modification."),
    field("template_id", "opt[str]", "Template identifier used to create the webhook, if any."),
    field("notification_email", "opt[str]",
          "Email address notified of webhook terminations or failures."),
    # Any JSON value, kept as its compact text with sorted keys.
    # An array form may stop before it.
    field("destination_attributes", "opt[str]", "Destination-specific configuration as a JSON string.",
          default=True, read_with="velmora::webhooks::read_json_as_text",
          read_with_header="core/webhooks/json_text_field.hpp"),
])

record("WebhookPageInfo", "Pagination metadata returned alongside a paginated webhooks list.", [
    field("limit", "i64", "Page size used for this response."),
    field("offset", "i64", "Starting index of this page within the full result set."),
    field("total", "i64", "Total number of webhooks matching the query across all pages."),
])

record("ListWebhooksResponse", "Response from `list_webhooks`.", [
    field("data", "list[Webhook]", "Webhooks on the current page."),
    field("page_info", "WebhookPageInfo", "Pagination metadata for the response.", key="pageInfo"),
])

record("WebhookEnabledCountResponse", "Response from `get_enabled_count` for webhooks.", [
    field("total", "i64", "Total count of enabled webhooks on the account."),
])


# ---------------------------------------------------------------------------
# Request records

record("WebhookDestinationAttributes", "Destination configuration for a webhook.", [
    field("url", "str", "Target URL that receives webhook payloads."),
    field("security_token", "opt[str]",
          "Optional token sent with each payload so the receiver can verify authenticity; "
          "generated automatically when omitted."),
    field("compression", "str", "Payload compression (`gzip` or `none`)."),
], ctor=True, read=False, write=True)

record("GetWebhooksParams", "Parameters for `list_webhooks`.", [
    field("limit", "opt[i64]", "Maximum number of webhooks returned."),
    field("offset", "opt[i64]", "Starting index into the result set."),
], ctor=True, read=False)

record("UpdateWebhookParams",
       "Parameters for `update_webhook`.\n\n"
       "All fields are optional; only the fields that are set are modified.", [
           field("name", "opt[str]", "New human-readable name."),
           field("notification_email", "opt[str]", "New notification email."),
           field("destination_attributes", "opt[WebhookDestinationAttributes]",
                 "New destination configuration."),
       ], ctor=True, read=False, write=True)

enum("StartFrom", [("Last", "last"), ("Latest", "latest")],
     "Where an activated webhook starts delivering.")

record("ActivateWebhookParams", "Body of `activate_webhook`.", [
    field("start_from", "StartFrom", key="startFrom"),
], py=False, read=False, write=True)


# ---------------------------------------------------------------------------
# Filter templates. Each one is also the JSON form of its template's
# arguments ("templateArgs"), so the keys are the service's camelCase ones.

WALLETS_LIST = "Name of the pre-created wallets list."


def wallets_templates(stem, inline_doc, wallets_doc):
    record(stem + "Template", inline_doc, [
        field("wallets", "list[str]", wallets_doc),
    ], ctor=True, read=False, write=True)


def by_list_template(stem, doc, fields):
    record(stem + "ByListTemplate", doc, fields, ctor=True, read=False, write=True)


wallets_templates("EvmWalletFilter",
                  "Template arguments for an EVM wallet filter: matches activity for a list of\n"
                  "wallet addresses.",
                  "Wallet addresses to match against.")
record("EvmContractEventsTemplate",
       "Template arguments for an EVM contract-events filter: matches contract events\n"
       "scoped to a set of event topic hashes.", [
           field("contracts", "list[str]", "Contract addresses to watch for events."),
           field("event_hashes", "list[str]",
                 "Event topic hashes to restrict the filter to specific events.", key="eventHashes"),
       ], ctor=True, read=False, write=True)
record("EvmAbiFilterTemplate",
       "Template arguments for an EVM ABI filter: decodes and filters events for a set\n"
       "of contracts with a provided ABI.", [
           field("abi", "str", "JSON-encoded contract ABI used to decode event data."),
           field("contracts", "list[str]", "Contract addresses to watch for events."),
       ], ctor=True, read=False, write=True)
record("SolanaWalletFilterTemplate",
       "Template arguments for a Solana wallet filter: matches activity for a list of\n"
       "Solana account addresses.", [
           field("accounts", "list[str]", "Solana account addresses to match against."),
       ], ctor=True, read=False, write=True)
wallets_templates("BitcoinWalletFilter", "Template arguments for a Bitcoin wallet filter.",
                  "Bitcoin wallet addresses to match against.")
wallets_templates("XrplWalletFilter", "Template arguments for an XRPL wallet filter.",
                  "XRPL wallet addresses to match against.")
wallets_templates("HyperliquidWalletEventsFilter",
                  "Template arguments for a Hyperliquid wallet-events filter.",
                  "Hyperliquid wallet addresses to match against.")
wallets_templates("StellarWalletTransactionsFilter",
                  "Template arguments for a Stellar wallet-transactions filter: matches\n"
                  "transactions where the given wallets are the source account.",
                  "Stellar wallet addresses to match against.")

by_list_template("EvmWalletFilter",
                 "ByList form of `EvmWalletFilterTemplate`: references a pre-created wallets\n"
                 "list by name instead of inlining the addresses.", [
                     field("wallets_list_name", "str", WALLETS_LIST, key="walletsListName"),
                 ])
by_list_template("EvmContractEvents",
                 "ByList form of `EvmContractEventsTemplate`: references pre-created contract\n"
                 "and (optionally) event-hash lists by name. Omitting `event_hashes_list_name`\n"
                 "matches all events from the listed contracts.", [
                     field("contracts_list_name", "str", "Name of the pre-created contracts list.",
                           key="contractsListName"),
                     field("event_hashes_list_name", "opt[str]",
                           "Optional name of a pre-created event-hashes list; when omitted, all\n"
                           "events from the listed contracts match.", key="eventHashesListName"),
                 ])
by_list_template("EvmAbiFilter",
                 "ByList form of `EvmAbiFilterTemplate`. The ABI is carried inline (the only\n"
                 "non-list shape this template has); the contracts may reference a pre-created\n"
                 "list. The ABI's wire key is `abiJson`, distinct from the inline variant's `abi`.", [
                     field("abi_json", "str", "JSON-encoded contract ABI used to decode event data.",
                           key="abiJson"),
                     field("contracts_list_name", "opt[str]",
                           "Optional name of a pre-created contracts list; when omitted, the ABI\n"
                           "is applied to all contracts.", key="contractsListName"),
                 ])
by_list_template("SolanaWalletFilter", "ByList form of `SolanaWalletFilterTemplate`.", [
    field("accounts_list_name", "str", "Name of the pre-created accounts list.", key="accountsListName"),
])
for _stem in ("BitcoinWalletFilter", "XrplWalletFilter", "HyperliquidWalletEventsFilter",
              "StellarWalletTransactionsFilter"):
    by_list_template(_stem, f"ByList form of `{_stem}Template`.", [
        field("wallets_list_name", "str", WALLETS_LIST, key="walletsListName"),
    ])


# ---------------------------------------------------------------------------
# Template argument wrappers: one per template, in the order in which
# `template_args` tries them (inline ones, then by-list ones, each in the
# order of the template kinds).

TEMPLATE_STEMS = ["EvmWalletFilter", "EvmContractEvents", "EvmAbiFilter", "SolanaWalletFilter",
                  "BitcoinWalletFilter", "XrplWalletFilter", "HyperliquidWalletEventsFilter",
                  "StellarWalletTransactionsFilter"]
WRAPPERS = ([(s + "Args", s + "Template") for s in TEMPLATE_STEMS] +
            [(s + "ByListArgs", s + "ByListTemplate") for s in TEMPLATE_STEMS])

for _wrapper, _template in WRAPPERS:
    record(_wrapper, "", [field("attributes", _template, arg="attrs")],
           ctor=True, read=False, readonly=True)

TEMPLATE_ARGS = "typing.Union[" + ", ".join(w for w, _ in WRAPPERS) + "]"


# ---------------------------------------------------------------------------
# The client

W = "velmora::webhooks::"
ID = param("id", "str")
TEMPLATE = param("template_args", "::velmora::webhooks::TemplateArgs",
                 convert="::velmora::py::extract_template_args", annotation=TEMPLATE_ARGS)
DESTINATION = "opt[WebhookDestinationAttributes]"

client("WebhooksApiClient", [
    method("list_webhooks", [param("limit", "opt[i64]"), param("offset", "opt[i64]")],
           "ListWebhooksResponse",
           doc="Returns a paginated list of webhooks on the account.\n\n"
               "Each webhook carries its identifier, creation time, name, network,\n"
               "notification email, destination configuration, status and template; the\n"
               "page information gives the applied limit and offset and the total count.",
           op=W + "list_webhooks", body="GetWebhooksParams"),
    method("delete_all_webhooks", [], None,
           doc="Removes every webhook on the account.\n\nThis is destructive and cannot be undone.",
           op=W + "delete_all_webhooks"),
    method("get_webhook", [ID], "Webhook",
           doc="Fetches a single webhook's full configuration and status by ID.",
           op=W + "get_webhook"),
    method("update_webhook", [ID, param("name", "opt[str]"), param("notification_email", "opt[str]"),
                              param("destination_attributes", DESTINATION)], "Webhook",
           doc="Modifies an existing webhook's configuration.\n\n"
               "Every field is optional (a partial update): only the given fields change.\n"
               "Compression is `none` or `gzip`; a security token is generated by the\n"
               "service when left out.",
           op=W + "update_webhook", body="UpdateWebhookParams"),
    method("delete_webhook", [ID], None,
           doc="Permanently removes a single webhook by ID.",
           op=W + "delete_webhook"),
    method("pause_webhook", [ID], None,
           doc="Pauses a webhook by ID so it stops delivering events until reactivated.",
           op=W + "pause_webhook"),
    method("activate_webhook", [ID, param("start_from", "StartFrom")], None,
           doc="Starts or resumes delivery of a created or paused webhook.\n\n"
               "`start_from` chooses where processing resumes: `\"latest\"` begins from the\n"
               "newest available block, `\"last\"` replays from an earlier point.",
           op=W + "activate_webhook"),
    method("get_enabled_count", [], "WebhookEnabledCountResponse",
           doc="Returns the number of enabled webhooks on the account.",
           op=W + "get_enabled_count"),
    method("create_webhook_from_template",
           [param("name", "str"), param("network", "str"),
            param("destination_attributes", "WebhookDestinationAttributes"), TEMPLATE,
            param("notification_email", "opt[str]")], "Webhook",
           doc="Creates a new webhook from a predefined filter template.\n\n"
               "Takes a name, a network, the destination attributes (URL, compression\n"
               "`gzip` or `none`, and an optional security token that is generated when\n"
               "omitted), the template's arguments and an optional notification email that\n"
               "is alerted when the webhook terminates.",
           op=W + "create_webhook_from_template", body="CreateWebhookFromTemplateParams"),
    method("update_webhook_template",
           [param("webhook_id", "str"), TEMPLATE, param("name", "opt[str]"),
            param("notification_email", "opt[str]"), param("destination_attributes", DESTINATION)],
           "Webhook",
           doc="Changes a template-backed webhook's template arguments.\n\n"
               "Optionally also changes its name, notification email and destination\n"
               "attributes, as a partial update. Templates cover EVM chains, Solana,\n"
               "Bitcoin, XRPL, Hyperliquid and Stellar.",
           op=W + "update_webhook_template", body="UpdateWebhookTemplateParams"),
])
