"""The JSON-RPC client against loopback servers that play the Admin API (the
token mint) and the JSON-RPC endpoints: the request object, the decoding of
responses, the session-token lane (single-flight mint, cache, refresh margin,
one retry after a 401), network-map routing, the direct lane, and the shared
state of the Python `rpc` objects."""
import array
import asyncio
import collections.abc
import json
import math
import time
from collections import ChainMap
from types import MappingProxyType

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


def nested(depth):
    return "[" * depth + "]" * depth


@pytest.mark.parametrize("result, expected", [
    # Keys sorted by their bytes at every level, whatever the order sent.
    ('{"b":{"z":1,"y":[{"d":1,"c":2}]},"a":0,"B":1,"\\u00e9":2}',
     {"B": 1, "a": 0, "b": {"y": [{"c": 2, "d": 1}], "z": 1}, "\u00e9": 2}),
    # A repeated key keeps the value that came last, at every level.
    ('{"a":1,"b":{"x":1,"x":[3]},"a":2}', {"a": 2, "b": {"x": [3]}}),
    # Numbers: exact 64-bit integers, floats for everything else.
    ("[18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809,-0,0,1e2,1E-2,2.5]",
     [2**64 - 1, -2**63, 1.8446744073709552e19, -9.223372036854776e18, -0.0, 0, 100.0, 0.01, 2.5]),
    # Strings: escapes, surrogate pairs, non-ASCII text.
    ('["a\\"\\n\\u0041","caf\u00e9","\\ud83d\\ude00",""]', ['a"\nA', "caf\u00e9", "\U0001F600", ""]),
    # Objects of one shape, another shape among them (also one that differs
    # only after its first keys), equal strings at one place.
    ('[{"a":1,"b":"x"},{"b":"x","a":2},{"a":3,"c":"x"},{"a":4,"b":"y"},{"b":"x"},{"a":5,"b":"x","c":6},'
     '{"a":5,"b":"x","d":6},{"a":[],"b":{}},{"d":7,"c":8},{"a":9,"b":[{"k":1,"l":2},{"l":3,"k":4}]}]',
     [{"a": 1, "b": "x"}, {"a": 2, "b": "x"}, {"a": 3, "c": "x"}, {"a": 4, "b": "y"}, {"b": "x"},
      {"a": 5, "b": "x", "c": 6}, {"a": 5, "b": "x", "d": 6}, {"a": [], "b": {}}, {"c": 8, "d": 7},
      {"a": 9, "b": [{"k": 1, "l": 2}, {"k": 4, "l": 3}]}]),
    # The envelope is the first level: 126 more are the deepest result.
    (nested(126), json.loads(nested(126))),
])
async def test_result_conversion_rules(server, result, expected):
    reply(server, '{"jsonrpc":"2.0","id":1,"result":' + result + "}")
    out = await make_sdk(server, endpoint_url=server.url(RPC)).rpc.call("m")
    assert out == expected

    def same(a, b):  # equal values of equal types, keys in the same order
        assert type(a) is type(b)
        if isinstance(a, float):
            assert math.copysign(1, a) == math.copysign(1, b)
        if isinstance(a, dict):
            assert list(a) == list(b) == sorted(a)
            for k in a:
                same(a[k], b[k])
        if isinstance(a, list):
            for x, y in zip(a, b):
                same(x, y)

    same(out, expected)
    if isinstance(out, list) and out and isinstance(out[0], dict):
        out[0]["a"] = "changed"  # each object is a dict of its own
        assert out[1]["a"] == 2 and out[4] == {"b": "x"}


@pytest.mark.parametrize("body, message", [
    ('{"result":' + nested(127) + "}", "recursion limit exceeded at line 1 column 137"),
    ('{"result":[1e400]}', "number out of range at line 1 column 16"),
    ('{"result":[' + "1" * 401 + "]}", "number out of range at line 1 column 412"),
    ('{"result":{"a":1,}}', "trailing comma at line 1 column 18"),
    ('{"result":', "EOF while parsing a value at line 1 column 10"),
    ("", "EOF while parsing a value at line 1 column 0"),
])
async def test_result_reader_faults(server, body, message):
    reply(server, body)
    with pytest.raises(core.DecodeError) as info:
        await make_sdk(server, endpoint_url=server.url(RPC)).rpc.call("m")
    assert str(info.value) == f"Failed to decode response: {message}\nBody: {body}"
    assert info.value.body == body


async def test_invalid_utf8_in_a_result_becomes_replacement_characters(server):
    reply(server, b'{"result":["a\xffb",{"k\xfe":1}]}')
    out = await make_sdk(server, endpoint_url=server.url(RPC)).rpc.call("m")
    assert out == ["a\ufffdb", {"k\ufffd": 1}]


REVERT = ("0x08c379a0" + "20".rjust(64, "0") + "0d".rjust(64, "0") + b"not the owner".hex().ljust(64, "0"))


@pytest.mark.parametrize("error, data", [
    # Error(string): the revert reason only in `data`.
    ({"code": 3, "message": "execution reverted", "data": REVERT}, REVERT),
    # A custom error as some nodes give it, decoded into an object.
    ({"code": -32000, "message": "execution reverted",
      "data": {"selector": "0xfb8f41b2", "args": [1, "0xab", 2**64 - 1], "name": "ERC20InsufficientAllowance"}},
     {"args": [1, "0xab", 2**64 - 1], "name": "ERC20InsufficientAllowance", "selector": "0xfb8f41b2"}),
    ({"code": -32601, "message": "Method not found"}, None),
    ({"code": -32601, "message": "Method not found", "data": None}, None),
    ([-32601, "Method not found"], None),
])
async def test_rpc_error_keeps_its_data(server, error, data):
    reply(server, {"jsonrpc": "2.0", "id": 1, "error": error})
    with pytest.raises(core.RpcError) as info:
        await make_sdk(server, endpoint_url=server.url(RPC)).rpc.call("eth_call", [{"to": "0x01"}, "latest"])
    code, message = (error["code"], error["message"]) if isinstance(error, dict) else error
    assert info.value.data == data
    assert (info.value.code, info.value.message) == (code, message)
    assert str(info.value) == f"JSON-RPC error (code {code}): {message}"
    if isinstance(data, dict):
        assert list(info.value.data) == sorted(data)


# A value the reader refuses inside "data" only costs the data
# (test_rpc_error_data.py); a fault of the JSON grammar costs the reply.
@pytest.mark.parametrize("data, message", [
    ('{"a":1e}', "invalid number"),
    (nested(127), "recursion limit exceeded"),
])
async def test_rpc_error_data_follows_the_reader_rules(server, data, message):
    reply(server, '{"error":{"code":1,"message":"m","data":' + data + "}}")
    with pytest.raises(core.DecodeError, match=message):
        await make_sdk(server, endpoint_url=server.url(RPC)).rpc.call("m")


HTML = "<html><body>Bad Gateway</body></html>"


@pytest.mark.parametrize("status, body, exc, attrs", [
    (200, '{"error":{"code":-32601,"message":"Method not found","data":1}}', core.RpcError,
     {"code": -32601, "message": "Method not found"}),
    (500, '{"error":{"code":-32601,"message":"Method not found"},"result":1}', core.RpcError,
     {"code": -32601, "message": "Method not found"}),
    (200, '{"error":{"code":-9223372036854775808,"message":""}}', core.RpcError,
     {"code": -2**63, "message": ""}),
    (502, HTML, core.ApiError, {"status": 502, "body": HTML}),
    (999, HTML, core.ApiError, {"status": 999, "body": HTML}),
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


class Networks(dict):
    """A dict subclass: the network map takes one as it takes a dict."""


async def test_a_network_map_is_a_dict_or_a_subclass(server):
    Minter(server)
    reply(server, {"result": "first"}, path="/first")
    reply(server, {"result": "second"}, path="/second")
    rpc = make_sdk(server, networks=Networks(base=server.url("/first"))).rpc
    assert await rpc.call("m", network="base") == "first"
    rpc.set_networks(Networks(base=server.url("/second")))
    assert await rpc.call("m", network="base") == "second"
    # Any other Mapping is refused (the stub asks for a dict), in the
    # configuration and in set_networks alike, and the map in place stays.
    for other, name in ((MappingProxyType({"base": server.url("/first")}), "mappingproxy"),
                        (ChainMap({"base": server.url("/first")}), "ChainMap")):
        message = f"argument 'networks': '{name}' object cannot be cast as 'dict'"
        with pytest.raises(TypeError) as info:
            rpc.set_networks(other)
        assert str(info.value) == message
        with pytest.raises(TypeError) as info:
            core.RpcConfig(networks=other)
        assert str(info.value) == message
    assert await rpc.call("m", network="base") == "second"
    assert [len(rpc_requests(server, path)) for path in ("/first", "/second")] == [1, 2]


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

class Countdown(collections.abc.Sequence):
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if not 0 <= i < self.n:
            raise IndexError(i)
        return self.n - i


@pytest.mark.parametrize("params, sent", [
    (range(3), b"[0,1,2]"),
    (range(0), b"[]"),
    ((1, "a", None), b'[1,"a",null]'),
    (array.array("i", [5, -1]), b"[5,-1]"),
    (Countdown(3), b"[3,2,1]"),
    ({"r": range(2), "t": (True,)}, b'{"r":[0,1],"t":[true]}'),
    ("abc", b'"abc"'),  # text is a string, not a sequence of characters
])
async def test_any_sequence_is_sent_as_an_array(server, params, sent):
    reply(server, {"result": 1})
    await make_sdk(server, endpoint_url=server.url(RPC)).rpc.call("m", params)
    assert server.single().body == b'{"id":1,"jsonrpc":"2.0","method":"m","params":' + sent + b"}"


@pytest.mark.parametrize("params", [b"ab", bytearray(b"ab"), {1, 2}, {"a": 1}.keys(), iter([1])])
def test_bytes_and_non_sequences_are_refused(server, params):
    with pytest.raises(ValueError, match="unsupported type"):
        make_sdk(server, endpoint_url=server.url(RPC)).rpc.call("m", params)
    assert server.requests == []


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
