"""The transport against hostile peers scripted byte by byte: a token that
would inject headers is never written onto the wire, a response cut inside
its head is a transport failure on every service, a body that never ends
is cut at the response ceiling with bounded memory, and a URL that carries
an access token shows only its scheme, host and port in a message."""
import contextlib
import json
import os
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import velmora_sdk._core as core
from fixtures import Reply, curl
from fixtures.raw import RawServer

HOUR = 3600
SESSION = {"token": "sess-secret", "exp_unix": 1704067200, "account_id": "acct"}
RPC_BODY = b'{"jsonrpc":"2.0","id":1,"result":"0x"}'
RPC_OK = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(RPC_BODY), RPC_BODY)


def answer_ok(conn):
    """Answers one request, saying it closes, and closes."""
    conn.read_head()
    conn.send(RPC_OK)


def iso(unix):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(unix))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# Header injection: nothing reaches the server

# The longest header value libcurl sends (releases from 8.13.0 leave a longer
# line out of the request without a word); a token goes out as "Bearer <token>".
LONGEST = 300 * 1024 - 1
BAD_TOKENS = ["tok\r\nX-Injected: 1", "tok\nGET /other HTTP/1.1", "tok\x00cut",
              "tok" + "x" * (LONGEST + 1 - len("Bearer tok"))]


def seeded(raw, token):
    seed = core.CachedToken(endpoint_url=raw.url("/rpc"), token=token, exp_unix=int(time.time()) + HOUR)
    return core.VelmoraSdk(core.SdkFullConfig(api_key="k", rpc=core.RpcConfig(seed=seed))).rpc


def from_environment(raw, token, monkeypatch):
    monkeypatch.setenv("VL_SDK__API_KEY", "k")
    monkeypatch.setenv("VL_SDK__RPC__SEED__TOKEN", token)
    monkeypatch.setenv("VL_SDK__RPC__SEED__ENDPOINT_URL", raw.url("/rpc"))
    monkeypatch.setenv("VL_SDK__RPC__SEED__EXP_UNIX", str(int(time.time()) + HOUR))
    return core.VelmoraSdk.from_env().rpc


def minted(raw, token, server):
    # The mint's JSON escapes the control bytes; the decoded token holds them.
    data = {"endpoint_url": raw.url("/rpc"), "token": token, "expires_at": iso(int(time.time()) + HOUR)}
    server.route("POST", "/v0/tooling-access/token", Reply(200, body={"data": data}))
    config = core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=server.url("/v0/")))
    return core.VelmoraSdk(config).rpc


def gateway(raw):
    payment = core.PaymentConfig(scheme="x402", key="0x" + "22" * 32, pay_network="eip155:84532",
                                 asset="0x036CbD53842c5426634e7929541eC2318f3dCF7e", max_amount="100000",
                                 base_url_override=raw.url("/"))
    return core.VelmoraSdk(core.SdkFullConfig(rpc=core.RpcConfig(payment=payment))).rpc


ROADS = {
    "seed": lambda raw, token, mp, srv: seeded(raw, token).call("m"),
    "minted": lambda raw, token, mp, srv: minted(raw, token, srv).call("m"),
    "credits": lambda raw, token, mp, srv: gateway(raw).gateway_credits({**SESSION, "token": token}),
    "drip": lambda raw, token, mp, srv: gateway(raw).gateway_drip({**SESSION, "token": token}),
    "drawdown": lambda raw, token, mp, srv: gateway(raw).gateway_drawdown_call("m", {**SESSION, "token": token}, "n"),
    "purchase": lambda raw, token, mp, srv: gateway(raw).gateway_buy_credits({**SESSION, "token": token}, "n"),
}


@pytest.mark.parametrize("token", BAD_TOKENS, ids=["crlf-header", "lf-request", "nul", "longer-than-libcurl-sends"])
@pytest.mark.parametrize("road", list(ROADS))
async def test_a_token_with_a_control_byte_is_never_sent(server, road, token, monkeypatch):
    with RawServer(answer_ok) as raw:
        with pytest.raises(core.HttpError) as info:
            await ROADS[road](raw, token, monkeypatch, server)
        assert raw.connections == 0
    e = info.value
    assert type(e) is core.HttpError and "builder error" in str(e)
    assert "tok" not in str(e)


@pytest.mark.parametrize("token", BAD_TOKENS[:2], ids=["crlf-header", "lf-request"])
async def test_a_seed_token_from_the_environment_is_never_sent(token, monkeypatch):
    with RawServer(answer_ok) as raw:
        with pytest.raises(core.HttpError, match="builder error"):
            await from_environment(raw, token, monkeypatch).call("m")
        assert raw.connections == 0


@pytest.mark.parametrize("road", ["seed", "drawdown"])
async def test_the_longest_token_libcurl_sends_goes_out_whole(server, road):
    token = "tok" + "x" * (LONGEST - len("Bearer tok"))
    with RawServer(answer_ok) as raw:
        await ROADS[road](raw, token, None, server)
        [head] = raw.received
    assert b"\r\nauthorization: bearer " + token.encode() + b"\r\n" in head.lower()


async def test_a_clean_token_still_goes_out():
    with RawServer(answer_ok) as raw:
        assert await seeded(raw, "tok\tok").call("m") == "0x"
        [head] = raw.received
        assert b": Bearer tok\tok\r\n" in head


# ---------------------------------------------------------------------------
# A long head without a body: libcurl before 8.7.0 over TLS, and from 8.3.0 to
# 8.6.x on every road, writes 131,072 bytes of such a head and nothing more,
# and the call waits for its timeout. There a call whose head would be longer
# fails at once, before anything is sent; everywhere else, and on every
# release with a body, the head goes out whole.

HEAD_CUT_AT = 2 * 65536
BIG_HEAD_TIMEOUT = 10  # seconds: a call left to stall ends with it (a failure, not a measure)
# One answer every road below takes: a kvstore value, a unit, credits, a
# drip's receipt and a JSON-RPC result.
ANY_ROAD_ANSWER = json.dumps({"data": {"value": "v"}, "accountId": "a", "credits": 1, "transactionHash": "0xh",
                              "jsonrpc": "2.0", "id": 1, "result": "0x5"}).encode()


def recording(heads, tls=None, redirect=None):
    """A peer (a server, or an HTTP proxy that answers itself) that notes the
    length of each request head in `heads` and answers it, one request per
    connection; with `tls`, behind a TLS handshake. With `redirect`, a
    request for redirect["from"] is sent on to redirect["to"] (307)."""
    def serve(conn):
        if tls is not None:
            conn.start_tls(tls)
        request = conn.read_request()
        if not request:
            return
        head = request[:request.find(b"\r\n\r\n") + 4]
        heads.append(len(head))
        if redirect is not None and head.split(b" ", 2)[1] == redirect["from"]:
            conn.send(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: %s\r\nContent-Length: 0\r\n"
                      b"Connection: close\r\n\r\n" % redirect["to"].encode())
        else:
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n%s" % (len(ANY_ROAD_ANSWER), ANY_ROAD_ANSWER))
    return serve


def padded(base, pad, **sections):
    """An SDK whose configured header X-Pad holds `pad`."""
    http = core.HttpConfig(timeout_secs=BIG_HEAD_TIMEOUT, headers={"X-Pad": pad})
    return core.VelmoraSdk(core.SdkFullConfig(api_key="k", http=http, **sections))


def kv_get(base, pad):
    return padded(base, pad, kvstore=core.KvStoreConfig(base_url=base + "/kv/")).kvstore.get_set("k")


def admin_of(base, pad):
    return padded(base, pad, admin=core.AdminConfig(base_url=base + "/v0/")).admin


def paying(base):
    payment = core.PaymentConfig(scheme="x402", key="0x" + "22" * 32, pay_network="eip155:84532",
                                 asset="0x036CbD53842c5426634e7929541eC2318f3dCF7e", max_amount="100000",
                                 base_url_override=base + "/")
    http = core.HttpConfig(timeout_secs=BIG_HEAD_TIMEOUT)
    return core.VelmoraSdk(core.SdkFullConfig(http=http, rpc=core.RpcConfig(payment=payment))).rpc


# road: (call(base URL, pad), whether TLS is on its way, whether it has a
# body, how it goes). The pad is a configured header's value, a session
# token (a header the call builds), or on "redirect" the query of the URL
# that a first request is sent on to.
BIG_HEAD_ROADS = {
    "get": (kv_get, False, True, "direct"),
    "get-over-tls": (kv_get, True, True, "direct"),
    "post-without-body": (lambda base, pad: admin_of(base, pad).enable_multichain("abc"), False, True, "direct"),
    "delete": (lambda base, pad: admin_of(base, pad).archive_endpoint("abc"), False, True, "direct"),
    "userinfo": (lambda base, pad: kv_get(base.replace("://", "://user:secret@"), pad), False, True, "direct"),
    "http-proxy-with-credentials": (kv_get, False, True, "http-proxy"),
    "https-proxy": (kv_get, True, True, "https-proxy"),
    # The first request's head is 4 KiB short of the cut (libcurl reads no
    # header line longer than 100 KiB, a Location among them).
    "redirect": (lambda base, pad: kv_get(base, "p" * (HEAD_CUT_AT - 4096)), False, True, "redirect"),
    "session-token": (lambda base, pad: paying(base).gateway_credits({**SESSION, "token": pad}), False, True,
                      "direct"),
    "paid-without-body": (lambda base, pad: paying(base).gateway_drip({**SESSION, "token": pad}), False, True,
                          "direct"),
    "paid-with-a-body": (lambda base, pad: paying(base).gateway_drawdown_call("m", {**SESSION, "token": pad}, "n"),
                         False, False, "direct"),
}


@pytest.mark.parametrize("size", [HEAD_CUT_AT, HEAD_CUT_AT + 1], ids=["at-the-cut", "a-byte-past"])
@pytest.mark.parametrize("road", list(BIG_HEAD_ROADS))
async def test_a_long_head_without_a_body_goes_out_whole_or_not_at_all(road, size, tls, monkeypatch):
    call, over_tls, bodiless, way = BIG_HEAD_ROADS[road]
    heads = []  # at the peer that reads the request measured: the server, or the proxy that answers
    redirect = {"from": b"/kv/sets/k", "to": ""}
    with contextlib.ExitStack() as stack:
        origin_tls = tls if over_tls and way == "direct" else None
        origin = stack.enter_context(RawServer(recording(heads if way in ("direct", "redirect") else [], origin_tls,
                                                         redirect if way == "redirect" else None),
                                               timeout=BIG_HEAD_TIMEOUT + 5))
        peer = origin
        if way.endswith("proxy"):
            peer = stack.enter_context(RawServer(recording(heads, tls if way == "https-proxy" else None),
                                                 timeout=BIG_HEAD_TIMEOUT + 5))
            credentials = "user:secret@" if way == "http-proxy" else ""
            scheme = "https" if way == "https-proxy" else "http"
            monkeypatch.setenv("HTTP_PROXY", f"{scheme}://{credentials}127.0.0.1:{peer.port}")
        base = f"{'https' if origin_tls else 'http'}://127.0.0.1:{origin.port}"

        # The head with a pad of one byte, then one padded to `size`, both to
        # the same peers (their ports are part of the head).
        redirect["to"] = "/kv/sets/k?pad=x"
        await call(base, "x")
        one_byte = heads[-1]
        pad = "x" * (size - one_byte + 1)
        redirect["to"] = "/kv/sets/k?pad=" + pad
        heads.clear()
        before = peer.connections
        refused = bodiless and size > HEAD_CUT_AT and curl.cuts_bodiless_heads(over_tls)
        if refused:
            with pytest.raises(core.HttpError) as info:
                await call(base, pad)
            assert type(info.value) is core.HttpError and "builder error" in str(info.value)
            if way != "redirect":  # there the pad is in the URL the message names
                assert "xxxx" not in str(info.value)  # no header value, no token
            # Nothing of it was sent; a redirect's first request was.
            assert peer.connections - before == (1 if way == "redirect" else 0)
            assert heads == ([one_byte - len("?pad=x")] if way == "redirect" else [])
        else:
            await call(base, pad)
            assert heads[-1] == size


# ---------------------------------------------------------------------------
# A response cut inside its head: no response at all, on every service

def service(name, base):
    config = {"admin": core.AdminConfig, "streams": core.StreamsConfig, "webhooks": core.WebhooksConfig,
              "kvstore": core.KvStoreConfig, "sql": core.SqlConfig}[name](base_url=base)
    return getattr(core.VelmoraSdk(core.SdkFullConfig(api_key="k", **{name: config})), name)


# One call per service and ending (JSON result, status-first unit).
SERVICE_CALLS = {
    "admin": lambda raw: service("admin", raw.url("/v0/")).show_endpoint("abc"),
    "rpc": lambda raw: argument_lane(raw.url("")),
    "streams": lambda raw: service("streams", raw.url("/streams/")).get_stream("s1"),
    "streams-unit": lambda raw: service("streams", raw.url("/streams/")).delete_stream("s1"),
    "webhooks": lambda raw: service("webhooks", raw.url("/webhooks/")).get_webhook("w1"),
    "kvstore": lambda raw: service("kvstore", raw.url("/kv/")).get_set("k"),
    "kvstore-unit": lambda raw: service("kvstore", raw.url("/kv/")).delete_set("k"),
    "sql": lambda raw: service("sql", raw.url("/sql/")).query("q", "c"),
}

CUT_HEADS = {
    "status-line-alone": b"HTTP/1.1 200 OK\r\n",
    "half-a-head": b"HTTP/1.1 200 OK\r\nContent-Ty",
    "head-without-its-end": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
    "after-100-continue": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n",
}


@pytest.mark.parametrize("sent", list(CUT_HEADS.values()), ids=list(CUT_HEADS))
@pytest.mark.parametrize("call", list(SERVICE_CALLS))
async def test_a_response_cut_inside_its_head_is_an_http_error(call, sent):
    def serve(conn):
        conn.read_head()
        conn.send(sent)  # and the connection closes

    with RawServer(serve) as raw:
        with pytest.raises(core.HttpError) as info:
            await SERVICE_CALLS[call](raw)
        assert raw.connections == 1
    assert type(info.value) is core.HttpError
    assert str(info.value).startswith("HTTP error: error sending request for url (")


# ---------------------------------------------------------------------------
# Unbounded bodies: cut at the ceiling, memory bounded

CHUNK = b"7" * (1 << 20)


def endless(head):
    """Answers with `head`, then body bytes until the client goes (at most 2 GiB)."""
    def serve(conn):
        conn.read_head()
        if not conn.send(head):
            return
        chunked = b"chunked" in head
        for _ in range(2048):
            piece = b"100000\r\n" + CHUNK + b"\r\n" if chunked else CHUNK
            if not conn.send(piece):
                return
    return serve


# The children's own peak resident size. Not ru_maxrss: on Linux it carries
# over fork and exec, so a child's starts at the peak of this process, high
# after any large test that ran before in it.
OWN_PEAK = textwrap.dedent("""
    def own_peak():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmHWM in /proc/self/status")
""")

CHILD = OWN_PEAK + textwrap.dedent("""
    import asyncio, json, sys
    import velmora_sdk._core as core

    async def main(kind, url):
        if kind == "rpc":
            sdk = core.VelmoraSdk(core.SdkFullConfig(rpc=core.RpcConfig(endpoint_url=url)))
            call = sdk.rpc.call("m")
        else:
            sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=url)))
            call = sdk.admin.show_endpoint("abc")
        try:
            await call
            return "no error", ""
        except Exception as e:
            return type(e).__name__, str(e)

    name, text = asyncio.run(main(sys.argv[1], sys.argv[2]))
    peak = own_peak()
    print(json.dumps({"error": name, "message": text[:200], "peak": peak}))
""")


@pytest.mark.parametrize("kind, head", [
    ("rpc", b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"),
    ("rpc", b"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n"),
    ("admin", b"HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n"),
    ("admin", b"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"),
], ids=["rpc-chunked", "rpc-error-body", "admin-4GiB-length", "admin-until-close"])
def test_a_body_past_the_ceiling_fails_with_bounded_memory(kind, head, tmp_path):
    with RawServer(endless(head)) as raw:
        package_root = os.path.dirname(os.path.dirname(core.__file__))
        env = {**os.environ, "PYTHONPATH": os.pathsep.join([package_root, *sys.path])}
        url = raw.url("/rpc" if kind == "rpc" else "/v0/")
        out = subprocess.run([sys.executable, "-c", CHILD, kind, url], env=env, cwd=tmp_path,
                             capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    result = json.loads(out.stdout)
    assert result["error"] == "HttpError", result
    # The ceiling (256 MiB) and one growth copy; without the ceiling, gigabytes.
    assert result["peak"] < 480 << 20, result


# ---------------------------------------------------------------------------
# URLs that carry an access token

SECRET_PATH = "/v2/secret-access-token/rpc?key=also-secret"


def refused_origin():
    return f"http://127.0.0.1:{free_port()}"


def endpoint_lane(origin):
    return core.VelmoraSdk(core.SdkFullConfig(rpc=core.RpcConfig(endpoint_url=origin + SECRET_PATH))).rpc.call("m")


def argument_lane(origin):
    return core.VelmoraSdk(core.SdkFullConfig()).rpc.call("m", endpoint_url=origin + SECRET_PATH)


def network_lane(origin):
    seed = core.CachedToken(endpoint_url=origin + "/x", token="t", exp_unix=int(time.time()) + HOUR)
    rpc = core.VelmoraSdk(core.SdkFullConfig(rpc=core.RpcConfig(seed=seed))).rpc
    rpc.set_networks({"base": origin + SECRET_PATH})
    return rpc.call("m", network="base")


def minted_lane(origin, server):
    data = {"endpoint_url": origin + SECRET_PATH, "token": "t", "expires_at": iso(int(time.time()) + HOUR)}
    server.route("POST", "/v0/tooling-access/token", Reply(200, body={"data": data}))
    config = core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=server.url("/v0/")))
    return core.VelmoraSdk(config).rpc.call("m")


@pytest.mark.parametrize("lane", [
    lambda origin, server: endpoint_lane(origin),
    lambda origin, server: argument_lane(origin),
    lambda origin, server: network_lane(origin),
    minted_lane,
], ids=["configured", "argument", "network-map", "minted"])
async def test_endpoint_urls_show_only_their_origin(server, lane):
    origin = refused_origin()
    with pytest.raises(core.ConnectionError) as info:
        await lane(origin, server)
    assert str(info.value) == f"HTTP error: error sending request for url ({origin}/\u2026)"


async def test_endpoint_url_hidden_when_the_answer_is_lost():
    def drop(conn):
        conn.read_head()
    with RawServer(drop) as raw:
        with pytest.raises(core.HttpError) as info:
            await argument_lane(raw.url(""))
    assert str(info.value) == f"HTTP error: error sending request for url (http://127.0.0.1:{raw.port}/\u2026)"


async def test_admin_urls_keep_their_form():
    origin = refused_origin()
    sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=origin + "/v0/")))
    with pytest.raises(core.ConnectionError) as info:
        await sdk.admin.show_endpoint("abc")
    assert str(info.value) == f"HTTP error: error sending request for url ({origin}/v0/endpoints/abc)"


# ---------------------------------------------------------------------------
# A large error body: the message and `body` are the only copies held at once

LARGE_ERROR_CHILD = OWN_PEAK + textwrap.dedent("""
    import asyncio, json, resource, sys
    import velmora_sdk._core as core

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * resource.getpagesize()

    async def main(url):
        sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=url)))
        try:
            await sdk.admin.show_endpoint("warm")
        except core.ApiError:
            pass
        before = rss()
        try:
            await sdk.admin.show_endpoint("abc")
        except core.ApiError as e:
            return before, e.status, len(e.body), len(str(e)), str(e)[:48]

    before, status, body_len, message_len, head = asyncio.run(main(sys.argv[1]))
    peak = own_peak()
    print(json.dumps({"growth": peak - before, "status": status, "body": body_len,
                      "message": message_len, "head": head}))
""")


def test_a_large_error_body_is_held_twice_at_most(tmp_path):
    size = 96 << 20

    def serve(conn):
        small = b"/warm " in conn.read_head()
        length = 4 if small else size
        # Each answer says the connection closes, as it does after it: the
        # second call is not written on the first one's connection.
        conn.send(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % length)
        if small:
            conn.send(b"busy")
            return
        for _ in range(size // len(CHUNK)):
            if not conn.send(CHUNK):
                return

    with RawServer(serve) as raw:
        package_root = os.path.dirname(os.path.dirname(core.__file__))
        env = {**os.environ, "PYTHONPATH": os.pathsep.join([package_root, *sys.path])}
        out = subprocess.run([sys.executable, "-c", LARGE_ERROR_CHILD, raw.url("/v0/")], env=env,
                             cwd=tmp_path, capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    result = json.loads(out.stdout)
    assert result["status"] == 503 and result["body"] == size
    assert result["head"].startswith("API error (status 503 Service Unavailable): 777")
    assert result["message"] == size + len("API error (status 503 Service Unavailable): ")
    # Two copies (the message and `body`) and some slack; three would be 288 MiB.
    assert result["growth"] < 2.5 * size, result
