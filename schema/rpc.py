"""JSON-RPC client: the Python class RpcApiClient with its methods in order
(the response envelope is read by core/rpc/call.cpp)."""
from _dsl import client, includes, method, param

includes("core/rpc/client.hpp", "core/rpc/call.hpp", "python/rpc.hpp")
includes("python/rpc_payment.hpp")

# ---------------------------------------------------------------------------
# The client

RPC = "velmora::rpc::"
PY = "velmora::py::"
COROUTINE = "typing.Coroutine[typing.Any, typing.Any, typing.Any]"

# `params` is converted after every other argument; None means absent.
PARAMS = param("params", "std::optional<::velmora::json::Value>", annotation="typing.Any",
               convert="::velmora::py::rpc_params_from_py", optional=True)

# Payment-lane arguments are converted by the method bodies themselves, in
# the order the methods document.
SESSION = param("session", "any", annotation="dict[str, typing.Any]")
CHANNEL = param("channel", "any", annotation="dict[str, typing.Any]")
PAY_PARAMS = param("params", "any", annotation="typing.Any", optional=True)

CALL_PARAMS = [param("method", "str"), PARAMS, param("network", "opt[str]"),
               param("endpoint_url", "opt[str]")]

client("RpcApiClient", [
    method("call", CALL_PARAMS, returns="json", returns_annotation="typing.Any",
           doc="Makes a JSON-RPC call against the account's Tooling Access endpoint.\n\n"
               "A session token is minted and refreshed automatically. `params` is a\n"
               "list (by position) or a dict (by name) and defaults to an empty list.\n"
               "`network` chooses a chain of the multichain endpoint by its key in the\n"
               "network map. `endpoint_url` sends the call to a custom URL instead,\n"
               "without any `Authorization`, overriding the client-wide `endpoint_url`.\n\n"
               "Returns the JSON-RPC `result`; raises `RpcError` for a JSON-RPC error.",
           op=RPC + "call"),
    method("call_with_receipt", CALL_PARAMS, returns="json", returns_annotation="typing.Any",
           doc="Makes a JSON-RPC call like `call` and also returns the settlement receipt\n"
               "of a paid call.\n\n"
               "Returns a dict with \"payment_receipt\" (None, or a dict with \"method\",\n"
               "\"reference\", \"status\" and \"timestamp\") and \"result\".",
           op=PY + "rpc_call_with_receipt"),
    method("set_networks", [param("networks", "map[str]")], kind="sync",
           doc="Seeds the network map used for multichain routing: network key to URL.\n\n"
               "The map replaces the previous one for every `rpc` object of this SDK.",
           op=PY + "rpc_set_networks"),
    method("clear_cached_token", [], kind="sync",
           doc="Discards the cached session token so that the next call mints a fresh one.",
           op=PY + "rpc_clear_cached_token"),
    method("current_token", [], kind="sync", returns="CachedToken",
           returns_annotation="typing.Optional[CachedToken]",
           doc="A snapshot of the cached session token, or None.\n\n"
               "A host may persist it between processes and pass it back as the `seed`\n"
               "of an `RpcConfig`.",
           op=PY + "rpc_current_token"),
    # The payment lanes: wallet address, x402 gateway credits, MPP channels.
    method("payment_address", [], kind="sync", returns="str",
           doc="The configured payment wallet's on-chain address: \"0x\" hexadecimal for\n"
               "EVM and Tempo keys, base58 for Solana keys. Derived from the key without a\n"
               "network round trip.",
           op="velmora::rpc::payment::payment_address"),
    method("gateway_authenticate", [], returns="json", returns_annotation="typing.Any",
           doc="Signs in at the x402 gateway with a signed sign-in message and returns the\n"
               "session dict {\"account_id\", \"exp_unix\", \"token\"}.\n\n"
               "Signing in is free: no funds move. Persist the dict and pass it back to\n"
               "the other `gateway_*` methods.",
           op=PY + "rpc_gateway_authenticate"),
    method("gateway_credits", [SESSION], returns="json", returns_annotation="typing.Any",
           doc="The gateway credit balance of a session: {\"account_id\", \"credits\"}.",
           op=PY + "rpc_gateway_credits"),
    method("gateway_buy_credits", [SESSION, param("network", "any", annotation="str")], returns="json",
           returns_annotation="typing.Any",
           doc="Buys a block of gateway credits with the same signer construction as the\n"
               "per-request lane and returns the balance after the purchase.\n\n"
               "Single attempt: a paid operation never retries blindly.",
           op=PY + "rpc_gateway_buy_credits"),
    method("gateway_drip", [SESSION], returns="json", returns_annotation="typing.Any",
           doc="Asks the x402 faucet for testnet tokens. The returned transfer metadata\n"
               "holds `transfer_id` when the faucet used a transfer service and\n"
               "`transaction_hash` for a direct transfer.",
           op=PY + "rpc_gateway_drip"),
    method("gateway_drawdown_call", [param("method", "any", annotation="str"), SESSION,
                                     param("network", "any", annotation="str"), PAY_PARAMS],
           returns="json", returns_annotation="typing.Any",
           doc="One JSON-RPC call with the session as a bearer token, drawing one credit\n"
               "on success. Single attempt; sign in again after an `ApiError` with status\n"
               "401 or 403.",
           op=PY + "rpc_gateway_drawdown_call"),
    method("mpp_open", [param("deposit", "any", annotation="str")], returns="json",
           returns_annotation="typing.Any",
           doc="Deposits `deposit` base units (a decimal string) into the escrow and\n"
               "returns the channel dict, which the caller must persist: the gateway has\n"
               "no read-only channel endpoint, so a lost record means opening a new\n"
               "channel. Moves real funds; single attempt. It takes no network: the\n"
               "channel is scoped by the configured pay network and asset, and one\n"
               "channel funds calls to every supported network.",
           op=PY + "rpc_mpp_open"),
    method("mpp_top_up", [CHANNEL, param("additional_deposit", "any", annotation="str")], returns="json",
           returns_annotation="typing.Any",
           doc="Adds `additional_deposit` base units (a decimal string) to an open channel\n"
               "and returns the updated channel dict. Moves real funds; single attempt.",
           op=PY + "rpc_mpp_top_up"),
    method("mpp_close", [CHANNEL], returns_annotation="typing.Any",
           doc="Closes the channel cooperatively, settling the final cumulative spend and\n"
               "refunding the unused deposit. Single attempt.",
           op=PY + "rpc_mpp_close"),
    method("mpp_status", [CHANNEL], returns="json", returns_annotation="typing.Any",
           doc="The gateway's view of the channel: {\"accepted_cumulative\", \"channel_id\",\n"
               "\"spent\"}. It costs one request unit and advances the voucher by `per_call`\n"
               "exactly like a session call, so persist the advanced `cumulative_spent`.\n"
               "Raises `PaymentUnsupportedError` before any network traffic when the\n"
               "channel has no room left.",
           op=PY + "rpc_mpp_status"),
    method("mpp_session_call", [param("method", "any", annotation="str"),
                                param("network", "any", annotation="str"), CHANNEL,
                                param("new_cumulative", "any", annotation="str"), PAY_PARAMS],
           returns="json", returns_annotation="typing.Any",
           doc="One JSON-RPC call paid with a cumulative voucher for `new_cumulative` (a\n"
               "decimal string, the running total after this call). Returns the unwrapped\n"
               "`result`. Single attempt; advance the persisted `cumulative_spent` on\n"
               "success.",
           op=PY + "rpc_mpp_session_call"),
], holds="velmora::rpc::RpcApiClient")
