"""Configuration records: the settings a facade is built from."""
from _dsl import field, record

record("HttpConfig", fields=[
    field("timeout_secs", "opt[i64]"),
    field("pool_max_idle_per_host", "opt[i32]"),
    field("headers", "opt[map[str]]",
          "Custom HTTP headers added to every outbound request.\n\n"
          "**These headers OVERRIDE any SDK-managed header with the same name**,\n"
          "including `User-Agent`, `x-api-key`, `Accept`, and `Content-Type`.\n"
          "Header names are matched case-insensitively. Use this to override the\n"
          "auto-generated User-Agent or inject correlation IDs, proxy auth, etc."),
], ctor=True, read=False)

for _name in ("AdminConfig", "StreamsConfig", "WebhooksConfig", "KvStoreConfig", "SqlConfig"):
    record(_name, fields=[field("base_url", "opt[str]")], ctor=True, read=False)

record("RpcConfig", fields=[
    field("endpoint_url", "opt[str]",
          "Direct JSON-RPC URL. When set, every call goes straight to this URL with\n"
          "no session token minted or attached: the URL authenticates by itself, or\n"
          "it is a self-hosted node. A per-call `endpoint_url` overrides it. When\n"
          "unset, calls use session tokens minted through Tooling Access."),
    field("seed", "opt[CachedToken]",
          "Optional pre-existing token to seed the in-memory cache (e.g. loaded\n"
          "from a host's on-disk cache). Advisory: a malformed or expired seed is\n"
          "treated as a cache miss and a fresh token is minted."),
    field("refresh_margin_secs", "opt[i64]",
          "Seconds before `exp` at which the client proactively refreshes. The\n"
          "margin also absorbs clock skew between client and endpoint. Defaults to\n"
          "60 when unset."),
    field("networks", "opt[map[str]]",
          "Per-network URL map for multichain routing: network key (e.g.\n"
          "`\"solana-mainnet\"`, `\"polygon\"`) -> full http_url. Built from\n"
          "`admin.get_endpoint_urls(...).multichain_urls`. When set, `rpc.call` with\n"
          "a `network` resolves the target URL here. Optional; the default-network\n"
          "call path needs no map."),
    field("payment", "opt[PaymentConfig]",
          "Micropayment lane. When set, JSON-RPC calls are paid per request with a\n"
          "stablecoin through the x402 or MPP gateway instead of the API key and\n"
          "session token. Never read from the environment: an environment-derived\n"
          "private key is exactly what is not wanted, so pass it programmatically."),
], ctor=True, read=False)

record("PaymentConfig",
       "Plain-data micropayment settings. Every field is a string so that any host\n"
       "binding can carry it; they are turned into the signer and the resolved\n"
       "settings only when a paid call runs. The private `key` stays readable to\n"
       "the caller, so the caller must take care never to log it.",
       fields=[
           field("scheme", "str",
                 "Payment protocol: `\"x402\"` (pay-per-request) or `\"mpp\"` (MPP charge)."),
           field("key", "str",
                 "Raw private key. EVM/Tempo: hex (with or without `0x`). Solana: base58\n"
                 "64-byte secret key."),
           field("pay_network", "str",
                 "CAIP-2 pay network selector, e.g. `\"eip155:84532\"` (x402/EVM),\n"
                 "`\"solana:5eykt4\u2026\"` (x402/Solana), or `\"eip155:42431\"` (MPP/Tempo)."),
           field("asset", "str",
                 "Asset (token) address/mint to pay in. Matches the offered menu entry's\n"
                 "`asset`. EVM: token contract hex. Solana: mint base58."),
           field("max_amount", "str",
                 "Spend ceiling in base units of `asset` (integer string). **Required.**\n"
                 "The selector skips any offered entry above this, and the driver refuses\n"
                 "to sign one \u2014 guarding against a buggy/hostile gateway overcharging a\n"
                 "custodied key."),
           field("svm_rpc_url", "opt[str]",
                 "Explicit Solana RPC URL for x402/Solana payment-build reads: the mint\n"
                 "(for its decimals and owning token program) and a recent blockhash, so\n"
                 "two reads per payment. Optional; when unset the SDK falls back to a\n"
                 "public Solana RPC matching the pay cluster. **Set this at any real\n"
                 "volume** \u2014 the public default rate-limits aggressively."),
           field("base_url_override", "opt[str]",
                 "Test-only gateway base override (points the lane at a mock gateway)."),
       ], ctor=True, read=False)

record("CachedToken",
       "A minted session token, the endpoint it authenticates against and its\n"
       "wall-clock expiry: the unit the JSON-RPC client caches and a host may\n"
       "persist between processes. `exp_unix` is the token's `exp` claim in Unix\n"
       "seconds, so it stays meaningful after a restart.",
       fields=[
           field("endpoint_url", "str",
                 "The provisioned tooling-access endpoint URL the JWT authenticates against."),
           field("token", "str", "The minted ES256 session JWT, presented as a Bearer token."),
           field("exp_unix", "i64", "JWT `exp` claim in unix seconds."),
       ], ctor=True, read=False)

record("SdkFullConfig", fields=[
    field("api_key", "opt[str]",
          "Account API key. **Optional** so a keyless SDK can be built for the\n"
          "crypto-micropayment lane (`rpc.call` with `RpcConfig.payment`). When\n"
          "absent, no `x-api-key` header is installed: the payment lane works, while\n"
          "the keyed surfaces (admin/streams/webhooks/kvstore/sql and tooling-JWT\n"
          "`rpc.call`) send un-authenticated requests and the gateway rejects them\n"
          "(surfacing as an `ApiError`, typically 401). `from_env` still requires\n"
          "the key (validated in `from_config`) \u2014 only programmatic construction\n"
          "may omit it."),
    field("http", "opt[HttpConfig]"),
    field("admin", "opt[AdminConfig]"),
    field("streams", "opt[StreamsConfig]"),
    field("webhooks", "opt[WebhooksConfig]"),
    field("kvstore", "opt[KvStoreConfig]"),
    field("sql", "opt[SqlConfig]"),
    field("rpc", "opt[RpcConfig]"),
], ctor=True, read=False)
