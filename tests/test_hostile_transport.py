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
# A long head: libcurl before 8.7.0 writes the head of a request without a
# body (before 8.4.0 also the head of a CONNECT) up to its first write plus
# one upload buffer, and no further; from 8.4.0 to 8.6.x it writes the rest
# of a CONNECT only when told the socket is writable, and watches it for
# reading alone. Either way the call then waits for its timeout. On
# loopback the first write takes 64 KiB; on a real link as little as a few
# segments. The transport gives such a request an upload buffer as long as
# its head, and watches a CONNECT's socket for writing until libcurl wrote
# it all: every head libcurl builds goes out whole, on every link. It
# builds none longer than a byte short of 1 MiB (before 8.7.0 a body under
# 64 KiB counted in): a call with a longer one fails at once with "builder
# error", before anything is sent. From 8.10.0 to 8.15.x libcurl retries
# the TLS write of a head without a body that its first write did not take
# whole from its upload buffer, cut to the buffer's length, which OpenSSL
# refuses where the first write took more than that: the upload buffer that
# holds the head mends that too. With 8.7.x and 8.8.x such a head may
# instead fail the call at once: OpenSSL refuses the retry, from another
# address, whatever the buffer.

UPLOAD_BUFFER = 65536  # libcurl's default
LONGEST_HEAD = 1024 * 1024 - 1
# Sizes of the head measured: where a real link cut heads before, at the
# longest libcurl builds (`room`), and a byte longer.
BIG_HEAD_SIZES = {"two-buffers": lambda room: 2 * UPLOAD_BUFFER, "longest": lambda room: room,
                  "a-byte-longer": lambda room: room + 1}
BIG_HEAD_TIMEOUT = 10  # seconds: a call left to stall ends with it (a failure, not a measure)
PIECES = 4  # headers the pad is spread over: a value is at most 307,199 bytes
# A peer on a real link, as a loopback one stands in for it: it advertises
# an Ethernet MSS and a 4 KiB window, and reads the request half a second
# late, so that libcurl's first write of a head is cut where the kernel's
# send buffer is full (47,388 bytes) instead of taken whole.
REAL_LINK = ((socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1448), (socket.SOL_SOCKET, socket.SO_RCVBUF, 4096))
LATE_READ = 0.5
# The same with segments of 2 KiB, which the kernel sizes the send buffer
# by: the first write of a TLS head takes about twice as much, 97,728 bytes,
# more than one upload buffer and less than any head measured.
LONGER_SEGMENTS = ((socket.IPPROTO_TCP, socket.TCP_MAXSEG, 2048), (socket.SOL_SOCKET, socket.SO_RCVBUF, 4096))
# link: (the options of the peer that reads the request measured, how many
# seconds late it reads)
LINKS = {"loopback": ((), 0.0), "real-link": (REAL_LINK, LATE_READ), "longer-segments": (LONGER_SEGMENTS, LATE_READ)}
# One answer every road below takes: a kvstore value, a unit, credits, a
# drip's receipt and a JSON-RPC result.
ANY_ROAD_ANSWER = json.dumps({"data": {"value": "v"}, "accountId": "a", "credits": 1, "transactionHash": "0xh",
                              "jsonrpc": "2.0", "id": 1, "result": "0x5"}).encode()


def recording(heads, tls=None, redirect=None, late=0.0, connects=None, bodies=None):
    """A peer (a server, or an HTTP proxy that answers itself) that notes the
    length of each request head in `heads` and answers it, one request per
    connection; with `tls`, behind a TLS handshake, or after a CONNECT, whose
    head's length goes to `connects`. With `redirect`, a request for
    redirect["from"] is sent on to redirect["to"] (307). It reads each head
    `late` seconds after it could, and notes the length of its body in
    `bodies`."""
    bodies = [] if bodies is None else bodies

    def read_head():
        time.sleep(late)
        request = conn_of[0].read_request()
        head = request[:request.find(b"\r\n\r\n") + 4]
        if head and not head.startswith(b"CONNECT "):
            bodies.append(len(request) - len(head))
        return head

    conn_of = [None]

    def serve(conn):
        conn_of[0] = conn
        if tls is not None and connects is None:
            conn.start_tls(tls)
        head = read_head()
        if connects is not None:
            if not head.startswith(b"CONNECT "):
                return
            connects.append(len(head))
            conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
            conn.start_tls(tls)
            head = read_head()
        if not head:
            return
        heads.append(len(head))
        if redirect is not None and head.split(b" ", 2)[1] == redirect["from"]:
            conn.send(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: %s\r\nContent-Length: 0\r\n"
                      b"Connection: close\r\n\r\n" % redirect["to"].encode())
        else:
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n%s" % (len(ANY_ROAD_ANSWER), ANY_ROAD_ANSWER))
    return serve


def spread(pad):
    """`pad` in PIECES nearly equal parts, none empty."""
    step, extra = divmod(len(pad), PIECES)
    cuts = [i * step + min(i, extra) for i in range(PIECES + 1)]
    return [pad[cuts[i]:cuts[i + 1]] for i in range(PIECES)]


def padded(pieces, **sections):
    """An SDK whose configured headers X-Pad-N hold the pieces of a pad."""
    http = core.HttpConfig(timeout_secs=BIG_HEAD_TIMEOUT, headers={f"X-Pad-{i}": p for i, p in enumerate(pieces)})
    return core.VelmoraSdk(core.SdkFullConfig(api_key="k", http=http, **sections))


def kv_get(base, pad):
    return padded(spread(pad), kvstore=core.KvStoreConfig(base_url=base + "/kv/")).kvstore.get_set("k")


def admin_of(base, pad):
    return padded(spread(pad), admin=core.AdminConfig(base_url=base + "/v0/")).admin


def paid(base, pad, call):
    """A payment road's `call(rpc, session)`, its session token the first
    piece of the pad and configured headers the rest."""
    token, *rest = spread(pad)
    payment = core.PaymentConfig(scheme="x402", key="0x" + "22" * 32, pay_network="eip155:84532",
                                 asset="0x036CbD53842c5426634e7929541eC2318f3dCF7e", max_amount="100000",
                                 base_url_override=base + "/")
    http = core.HttpConfig(timeout_secs=BIG_HEAD_TIMEOUT, headers={f"X-Pad-{i}": p for i, p in enumerate(rest)})
    rpc = core.VelmoraSdk(core.SdkFullConfig(http=http, rpc=core.RpcConfig(payment=payment))).rpc
    return call(rpc, {**SESSION, "token": token})


# road: (call(base URL, pad), whether the URL is https://, whether it goes
# without a body, how it goes). The pad is spread over configured headers, or
# over a session token (a header the call builds) and configured headers; on
# "redirect" it is the query of the URL that a first request is sent on to;
# on "connect" the password of the proxy (the call's own pad is then short).
BIG_HEAD_ROADS = {
    "get": (kv_get, False, True, "direct"),
    "get-over-tls": (kv_get, True, True, "direct"),
    "post-without-body": (lambda base, pad: admin_of(base, pad).enable_multichain("abc"), False, True, "direct"),
    "delete": (lambda base, pad: admin_of(base, pad).archive_endpoint("abc"), False, True, "direct"),
    "userinfo": (lambda base, pad: kv_get(base.replace("://", "://user:secret@"), pad), False, True, "direct"),
    "http-proxy-with-credentials": (kv_get, False, True, "http-proxy"),
    "https-proxy": (kv_get, False, True, "https-proxy"),
    "tunnel-through-http-proxy": (kv_get, True, True, "tunnel"),
    "connect-with-long-credentials": (kv_get, True, True, "connect"),
    "connect-with-a-body": (lambda base, pad: paid(base, pad, lambda rpc, s: rpc.gateway_drawdown_call("m", s, "n")),
                            True, False, "connect"),
    # The first request's head is 4 KiB short of the second's (libcurl reads
    # no header line longer than 100 KiB, a Location among them).
    "redirect": (kv_get, False, True, "redirect"),
    "session-token": (lambda base, pad: paid(base, pad, lambda rpc, s: rpc.gateway_credits(s)), False, True,
                      "direct"),
    "paid-without-body": (lambda base, pad: paid(base, pad, lambda rpc, s: rpc.gateway_drip(s)), False, True,
                          "direct"),
    "paid-without-body-over-tls": (lambda base, pad: paid(base, pad, lambda rpc, s: rpc.gateway_drip(s)), True,
                                   True, "direct"),
    "paid-with-a-body": (lambda base, pad: paid(base, pad, lambda rpc, s: rpc.gateway_drawdown_call("m", s, "n")),
                         False, False, "direct"),
}


def tls_written(road):
    """Whether the head measured on `road` goes out over TLS."""
    _, https, _, way = BIG_HEAD_ROADS[road]
    return way == "https-proxy" or (https and way in ("direct", "tunnel"))


# Every road on loopback and a real link, and those whose head goes over
# TLS on longer segments too.
BIG_HEAD_CASES = [(road, link) for road in BIG_HEAD_ROADS for link in LINKS
                  if link != "longer-segments" or tls_written(road)]


def connect_password(size, one_byte):
    """The proxy password whose CONNECT head is the longest up to `size`, or
    for a size past LONGEST_HEAD the shortest past it, and that head's
    length; `one_byte`: the head with a password of one byte. The head grows
    by four bytes of Base64 for every three of "user:password"."""
    fixed = one_byte - 4 * 2  # "user:x" is two groups of Base64
    groups = (min(size, LONGEST_HEAD) - fixed) // 4 + (size > LONGEST_HEAD)
    return "x" * (3 * groups - len("user:")), fixed + 4 * groups


@pytest.mark.parametrize("size", list(BIG_HEAD_SIZES.values()), ids=list(BIG_HEAD_SIZES))
@pytest.mark.parametrize("road,link", BIG_HEAD_CASES, ids=[f"{road}-{link}" for road, link in BIG_HEAD_CASES])
async def test_a_long_head_goes_out_whole_or_fails_at_once(road, link, size, tls, monkeypatch):
    call, https, bodiless, way = BIG_HEAD_ROADS[road]
    options, late = LINKS[link]
    heads, bodies = [], []  # at the peer that reads the request measured: the server, or the proxy that answers
    connects = []  # the CONNECT heads a proxy read
    redirect = {"from": b"/kv/sets/k", "to": ""}
    with contextlib.ExitStack() as stack:
        origin_tls = tls if https and way == "direct" else None
        served = heads if way in ("direct", "redirect") else []
        origin = stack.enter_context(RawServer(recording(served, origin_tls, redirect if way == "redirect" else None,
                                                         late, None, bodies),
                                               timeout=BIG_HEAD_TIMEOUT + 5, options=options))
        peer = origin
        if way not in ("direct", "redirect"):
            tunnels = way in ("tunnel", "connect")
            peer = stack.enter_context(RawServer(recording(heads, tls if way != "http-proxy" else None, None, late,
                                                           connects if tunnels else None, bodies),
                                                 timeout=BIG_HEAD_TIMEOUT + 5, options=options))
            credentials = "user:secret@" if way in ("http-proxy", "tunnel") else ""
            scheme = "https" if way == "https-proxy" else "http"
            monkeypatch.setenv("HTTPS_PROXY" if https else "HTTP_PROXY",
                               f"{scheme}://{credentials}127.0.0.1:{peer.port}")
        base = f"{'https' if https else 'http'}://127.0.0.1:{origin.port}"
        first_pad = []  # on "redirect": the first request's pad

        def go(pad, password="x"):
            if way == "connect":
                monkeypatch.setenv("HTTPS_PROXY", f"http://user:{password}@127.0.0.1:{peer.port}")
                pad = "x" * PIECES
            return call(base, first_pad[0] if way == "redirect" else pad)

        # The head with a short pad, then one padded to `size`, both to the
        # same peers (their ports are part of the head). On "redirect" the
        # first request is 4 KiB short of the second one's size.
        short_pad = "x" * PIECES
        if way == "redirect":
            first_pad.append("p" * (size(LONGEST_HEAD) - 4096))
        redirect["to"] = "/kv/sets/k?pad=" + short_pad
        await go(short_pad)
        measured = connects if way == "connect" else heads
        short = measured[-1]
        # Before 8.7.0 a body under 64 KiB is built with the head.
        body = bodies[-1] if not bodiless and curl.version_num() < 0x080700 and bodies[-1] < 65536 else 0
        target = size(LONGEST_HEAD - body)
        if way == "connect":
            password, expected = connect_password(target, short)
            pad = short_pad
        else:
            password, expected = "x", target
            pad = "x" * (target - short + PIECES)
        redirect["to"] = "/kv/sets/k?pad=" + pad
        heads.clear()
        connects.clear()
        before = peer.connections
        if expected + body > LONGEST_HEAD:
            with pytest.raises(core.HttpError) as info:
                await go(pad, password)
            if way == "redirect":
                # The first request was carried out; the next is never sent.
                assert type(info.value) is core.HttpError
                assert "builder error following redirect" in str(info.value)
                assert heads == [short - len("?pad=") - PIECES]
            else:
                assert type(info.value) is core.HttpError and "builder error" in str(info.value)
                assert "xxxx" not in str(info.value)  # no header value, no token, no password
                assert peer.connections == before
        elif bodiless and tls_written(road) and curl.refuses_its_tls_write_retry():
            # 8.7.x and 8.8.x may refuse their own retry of a TLS write that
            # did not take the head whole: the call then fails at once.
            try:
                await go(pad, password)
            except core.PaymentIndeterminateError:
                assert road.startswith("paid")  # a paid request, written in part
            except core.HttpError as e:
                assert type(e) is core.HttpError and "error sending request" in str(e)
                assert not road.startswith("paid")
            else:
                assert measured[-1] == expected
                return
            pytest.xfail("libcurl 8.7.x or 8.8.x refused its own retry of a TLS write")
        else:
            await go(pad, password)
            assert measured[-1] == expected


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
