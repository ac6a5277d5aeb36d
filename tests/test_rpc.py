"""The JSON-RPC client against loopback servers that play the Admin API (the
token mint) and the JSON-RPC endpoints: the request object, the decoding of
responses, the session-token lane (single-flight mint, cache, refresh margin,
one retry after a 401), network-map routing, the direct lane, and the shared
state of the Python `rpc` objects."""
import asyncio
import json
import time

import pytest

import velmora_sdk._core as core
from fixtures import Reply

BASE = "/v0/"
MINT = "/v0/tooling-access/token"
RPC = "/rpc"
HOUR = 3600


def iso(unix):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(unix))


class Minter:
    """Plays the token mint: tokens tok-1, tok-2, ... for `endpoint`."""

    def __init__(self, server, endpoint=None, lifetime=HOUR, delay=0.0):
        self.count = 0
        self.endpoint = endpoint or server.url(RPC)
        self.lifetime = lifetime
        self.delay = delay
        server.route("POST", MINT, self)

    async def __call__(self, request):
        self.count += 1
        token = f"tok-{self.count}"
        if self.delay:
            await asyncio.sleep(self.delay)
        data = {"endpoint_url": self.endpoint, "token": token,
                "expires_at": iso(int(time.time()) + self.lifetime)}
        return Reply(200, body={"data": data})


def make_sdk(server, **rpc):
    config = core.SdkFullConfig(api_key="test-key", admin=core.AdminConfig(base_url=server.url(BASE)),
                                rpc=core.RpcConfig(**rpc) if rpc else None)
    return core.VelmoraSdk(config)


def reply(server, body, status=200, path=RPC):
    text = body if isinstance(body, (str, bytes)) else json.dumps(body)
    server.route("POST", path, Reply(status, body=text, headers={"Content-Type": "application/json"}))


def rpc_requests(server, path=RPC):
    return server.requests_to(path, "POST")


# ---------------------------------------------------------------------------
# The request object

@pytest.mark.parametrize("params, body", [
    (None, b'{"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]}'),
    ([], b'{"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]}'),
    ({}, b'{"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":{}}'),
    (5, b'{"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":5}'),
    ({"b": 1, "a": [{"z": None, "y": "\u00e9"}]},
     '{"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":{"a":[{"y":"\u00e9","z":null}],"b":1}}'
     .encode()),
    ([2**64 - 1, -2**63, 1.5, True], b'{"id":1,"jsonrpc":"2.0","method":"eth_blockNumber",'
                                     b'"params":[18446744073709551615,-9223372036854775808,1.5,true]}'),
])
async def test_request_object(server, params, body):
    reply(server, {"result": "0x1"})
    rpc = make_sdk(server, endpoint_url=server.url(RPC)).rpc
    assert await rpc.call("eth_blockNumber", params) == "0x1"
    req = server.single()
    assert (req.method, req.target, req.body) == ("POST", RPC, body)
    assert req.header("content-type") == "application/json"
    assert req.header("authorization") is None and req.header("x-api-key") is None


# ---------------------------------------------------------------------------
# Decoding the response

@pytest.mark.parametrize("status, body, expected", [
    (200, '{"jsonrpc":"2.0","id":1,"result":null}', None),
    (200, '{"jsonrpc":"2.0","id":1}', None),
    (404, '{"result":5}', 5),
    (200, '[7, null]', 7),
    (200, '{"result":{"b":1,"a":{"d":[1,2],"c":"x"}},"id":"ignored"}', {"a": {"c": "x", "d": [1, 2]}, "b": 1}),
    (200, '{"result":[18446744073709551615,-9223372036854775808,18446744073709551616,0.5]}',
     [2**64 - 1, -2**63, 18446744073709551616.0, 0.5]),
    (200, '{"error":null,"result":true}', True),
])
async def test_results(server, status, body, expected):
    reply(server, body, status)
    result = await make_sdk(server, endpoint_url=server.url(RPC)).rpc.call("m")
    assert result == expected and type(result) is type(expected)
    if isinstance(result, dict):
        assert list(result) == sorted(result) and list(result["a"]) == ["c", "d"]
    if isinstance(result, list) and len(result) == 4:
        assert [type(x) for x in result] == [int, int, float, float]


HTML = "<html><body>Bad Gateway</body></html>"


@pytest.mark.parametrize("status, body, exc, attrs", [
    (200, '{"error":{"code":-32601,"message":"Method not found","data":1}}', core.RpcError,
     {"code": -32601, "message": "Method not found"}),
    (500, '{"error":{"code":-32601,"message":"Method not found"},"result":1}', core.RpcError,
     {"code": -32601, "message": "Method not found"}),
    (200, '{"error":{"code":-9223372036854775808,"message":""}}', core.RpcError,
     {"code": -2**63, "message": ""}),
    (502, HTML, core.ApiError, {"status": 502, "body": HTML}),
    (200, HTML, core.DecodeError, {"body": HTML}),
    (200, '{"error":{"code":-32601}}', core.DecodeError, {}),
    (200, '{"error":{"code":1.5,"message":"x"}}', core.DecodeError, {}),
    (200, '{"result":1,"result":2}', core.DecodeError, {}),
    (500, '{"error":{"code":-1}}', core.ApiError, {"status": 500}),
    (500, '{"jsonrpc":"2.0"}', core.ApiError, {"status": 500, "body": '{"jsonrpc":"2.0"}'}),
    (401, "no", core.ApiError, {"status": 401, "body": "no"}),
])
async def test_errors(server, status, body, exc, attrs):
    reply(server, body, status)
    with pytest.raises(exc) as info:
        await make_sdk(server, endpoint_url=server.url(RPC)).rpc.call("m")
    for name, value in attrs.items():
        assert getattr(info.value, name) == value
    assert len(server.requests) == 1  # the direct lane never retries


async def test_error_texts(server):
    reply(server, '{"error":{"code":-32000,"message":"execution reverted"}}')
    with pytest.raises(core.RpcError, match=r"^JSON-RPC error \(code -32000\): execution reverted$"):
        await make_sdk(server, endpoint_url=server.url(RPC)).rpc.call("m")
    reply(server, "down", 502)
    with pytest.raises(core.ApiError, match=r"^API error \(status 502 Bad Gateway\): down$"):
        await make_sdk(server, endpoint_url=server.url(RPC)).rpc.call("m")


# ---------------------------------------------------------------------------
# The session-token lane

async def test_token_minted_once_under_concurrency_and_then_cached(server):
    minter = Minter(server, delay=0.2)
    reply(server, {"result": "ok"})
    sdk = make_sdk(server)
    results = await asyncio.gather(*(sdk.rpc.call("m", [i]) for i in range(10)))
    assert results == ["ok"] * 10
    assert minter.count == 1
    reqs = rpc_requests(server)
    assert len(reqs) == 10 and {r.header("authorization") for r in reqs} == {"Bearer tok-1"}
    assert all(r.header("x-api-key") is None for r in reqs)
    assert server.requests_to(MINT)[0].header("x-api-key") == "test-key"
    await sdk.rpc.call("m")  # cached: no second mint
    assert minter.count == 1


@pytest.mark.parametrize("margin, remaining, mints", [
    (None, HOUR, 0),   # fresh seed: used as is
    (None, 30, 1),     # within the default 60 s margin: refreshed first
    (-5, 30, 1),       # a negative margin means the default, not zero
    (0, 30, 0),        # no margin: fresh until it expires
    (0, -1, 1),        # expired
    (120, 100, 1),
])
async def test_refresh_margin(server, margin, remaining, mints):
    minter = Minter(server)
    reply(server, {"result": 1})
    seed = core.CachedToken(endpoint_url=server.url(RPC), token="seeded",
                            exp_unix=int(time.time()) + remaining)
    rpc = make_sdk(server, seed=seed, refresh_margin_secs=margin).rpc
    assert rpc.current_token().token == "seeded"  # stored unchecked
    await rpc.call("m")
    assert minter.count == mints
    expected = "Bearer tok-1" if mints else "Bearer seeded"
    assert rpc_requests(server)[0].header("authorization") == expected


async def test_401_invalidates_and_retries_once(server):
    minter = Minter(server)
    server.route("POST", RPC, [Reply(401, body="expired"), Reply(200, body='{"result":"second"}')])
    rpc = make_sdk(server).rpc
    assert await rpc.call("m") == "second"
    assert minter.count == 2
    assert [r.header("authorization") for r in rpc_requests(server)] == ["Bearer tok-1", "Bearer tok-2"]
    assert rpc.current_token().token == "tok-2"

    server.clear_requests()
    server.route("POST", RPC, Reply(401, body="still no"))
    with pytest.raises(core.ApiError) as info:
        await rpc.call("m")
    assert (info.value.status, info.value.body) == (401, "still no")
    assert len(rpc_requests(server)) == 2 and minter.count == 3


async def test_mint_failure_is_the_call_failure(server):
    server.route("POST", MINT, Reply(403, body='{"error":"tooling access disabled"}'))
    rpc = make_sdk(server).rpc
    with pytest.raises(core.ApiError) as info:
        await rpc.call("m")
    assert info.value.status == 403
    assert rpc_requests(server) == [] and rpc.current_token() is None


async def test_current_token_round_trips_through_the_seed(server):
    minter = Minter(server)
    reply(server, {"result": 1})
    first = make_sdk(server).rpc
    assert first.current_token() is None
    await first.call("m")
    token = first.current_token()
    assert (token.endpoint_url, token.token) == (server.url(RPC), "tok-1")
    assert token.exp_unix > time.time() + HOUR - 60

    seed = core.CachedToken(endpoint_url=token.endpoint_url, token=token.token, exp_unix=token.exp_unix)
    second = make_sdk(server, seed=seed).rpc
    await second.call("m")
    assert minter.count == 1
    assert rpc_requests(server)[-1].header("authorization") == "Bearer tok-1"
    second.clear_cached_token()
    second.clear_cached_token()  # on an empty cache: nothing happens
    assert second.current_token() is None


# ---------------------------------------------------------------------------
# Network map

NO_MAP = ("Configuration error: network 'base' requested but no network map is available; "
          "seed it via RpcConfig.networks or set_networks()")


@pytest.mark.parametrize("networks, network, message", [
    (None, "base", NO_MAP),
    ({}, "polygon", "Configuration error: unknown network 'polygon'. Available: "),
    ({"solana-mainnet": "u1", "base": "u2", "Polygon": "u3"}, "polygon",
     "Configuration error: unknown network 'polygon'. Available: Polygon, base, solana-mainnet"),
])
async def test_network_lookup_errors(server, networks, network, message):
    minter = Minter(server)
    seed = core.CachedToken(endpoint_url=server.url(RPC), token="fresh", exp_unix=int(time.time()) + HOUR)
    rpc = make_sdk(server, seed=seed, networks=networks).rpc
    with pytest.raises(core.ConfigError) as info:
        await rpc.call("m", network=network)
    assert str(info.value) == message
    assert server.requests == [] and minter.count == 0  # a fresh token: nothing sent

    rpc.clear_cached_token()  # stale cache: the mint comes first, then the same error
    with pytest.raises(core.ConfigError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        await rpc.call("m", network=network)
    assert minter.count == 1 and rpc_requests(server) == []


async def test_network_routing_and_where_the_bearer_goes(server, make_server):
    other = make_server()
    Minter(server)
    reply(server, {"result": "same-origin"}, path="/base")
    reply(other, {"result": "other-origin"}, path="/sol")
    reply(server, {"result": "default"})
    sdk = make_sdk(server)
    sdk.rpc.set_networks({"base": server.url("/base"), "solana-mainnet": other.url("/sol")})
    assert await sdk.rpc.call("m", network="base") == "same-origin"
    assert await sdk.rpc.call("m", network="solana-mainnet") == "other-origin"
    assert rpc_requests(server, "/base")[0].header("authorization") == "Bearer tok-1"
    # A map URL on another origin is never handed the session token.
    assert other.single().header("authorization") is None
    assert await sdk.rpc.call("m") == "default"  # no network: the token's own endpoint
    assert rpc_requests(server)[0].header("authorization") == "Bearer tok-1"


async def test_rpc_objects_share_state(server):
    minter = Minter(server)
    reply(server, {"result": 1}, path="/base")
    sdk = make_sdk(server)
    a, b = sdk.rpc, sdk.rpc
    assert a is not b and type(a) is core.RpcApiClient
    a.set_networks({"base": server.url("/base")})
    assert await b.call("m", network="base") == 1
    assert a.current_token().token == "tok-1"
    b.clear_cached_token()
    assert a.current_token() is None
    a.set_networks({})  # replaces, never merges
    with pytest.raises(core.ConfigError, match="Available: $"):
        await b.call("m", network="base")
    assert minter.count == 2


# ---------------------------------------------------------------------------
# The direct lane

async def test_endpoint_url_precedence(server, make_server):
    other = make_server()
    minter = Minter(server)
    reply(server, {"result": "client-wide"}, path="/wide")
    reply(other, {"result": "per-call"}, path="/call")
    rpc = make_sdk(server, endpoint_url=server.url("/wide"), networks={"base": "http://127.0.0.1:9/"}).rpc
    # A network beside only the client-wide URL is ignored.
    assert await rpc.call("m", network="base") == "client-wide"
    assert await rpc.call("m", endpoint_url=other.url("/call")) == "per-call"
    assert other.single().header("authorization") is None
    assert rpc_requests(server, "/wide")[0].header("authorization") is None
    assert minter.count == 0

    # The exclusion is the awaitable's error, checked before anything is sent.
    awaitable = rpc.call("m", network="base", endpoint_url=other.url("/call"))
    with pytest.raises(core.ConfigError, match="^Configuration error: `endpoint_url` and `network` are mutually "
                                               "exclusive: a custom URL is not multichain-routed$"):
        await awaitable
    with pytest.raises(core.ConfigError, match="^Configuration error: relative URL without a base$"):
        await rpc.call("m", endpoint_url="")
    assert len(other.requests) == 1


async def test_call_with_receipt_without_payment(server):
    reply(server, {"result": {"b": 2, "a": 1}})
    rpc = make_sdk(server, endpoint_url=server.url(RPC)).rpc
    out = await rpc.call_with_receipt("m")
    assert out == {"payment_receipt": None, "result": {"a": 1, "b": 2}}
    assert list(out) == ["payment_receipt", "result"]
    assert out["result"] == await rpc.call("m")


# ---------------------------------------------------------------------------
# Arguments

async def test_argument_errors_are_raised_by_the_call(server):
    rpc = make_sdk(server).rpc
    with pytest.raises(TypeError, match="argument 'method'"):
        rpc.call(123)
    with pytest.raises(TypeError, match="argument 'network'"):
        rpc.call("m", None, 5)
    with pytest.raises(ValueError):
        rpc.call("m", object())
    with pytest.raises(ValueError):
        rpc.call("m", [2**64])
    with pytest.raises(TypeError, match="argument 'networks'"):
        rpc.set_networks({"base": 1})
    with pytest.raises(TypeError, match="argument 'networks'"):
        rpc.set_networks([("base", "u")])
    with pytest.raises(TypeError):
        core.RpcApiClient()
    # The conversion order: method, network, endpoint_url, then params.
    with pytest.raises(TypeError, match="argument 'endpoint_url'"):
        rpc.call("m", object(), endpoint_url=1)
    assert server.requests == []


def test_awaitable_methods_need_a_running_loop(server):
    with pytest.raises(RuntimeError):
        make_sdk(server).rpc.call("m")
