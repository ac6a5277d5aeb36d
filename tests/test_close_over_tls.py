"""An HTTP/1.1 answer framed by neither a length nor chunks ends where its
connection ends, and over TLS that end is the server's only once its
close_notify alert was read: a bare FIN may be a server that died mid-body,
or anyone on the path. Such an answer is delivered only after the alert, on
every libcurl (before 8.14.1 libcurl itself takes the FIN as the end), and
is a cut answer otherwise: HttpError, and PaymentIndeterminateError on a
paid road. The same holds inside an HTTPS proxy's tunnel (the server's
alert counts) and for an http:// URL answered by an HTTPS proxy (the
proxy's alert counts). A peer scripted byte by byte over TLS (ALPN
http/1.1) plays each service."""
import ssl

import pytest
import trustme

import velmora_sdk._core as core
from fixtures.raw import RawServer
from test_body_framing import ROADS, Road, peer
from test_connection_hazards import PEER_TIMEOUT, bounded

# Bodies of about 3,000 bytes, so that half of one is a real part of it.
LONG_RESULT = "0x" + "5a" * 1500
RPC_BODY = b'{"jsonrpc":"2.0","id":1,"result":"%s"}' % LONG_RESULT.encode()
ERROR_BODY = b'{"error":"no such endpoint","detail":"%s"}' % (b"x" * 2950)


def equals(value):
    def check(outcome):
        assert outcome == value, outcome
    return check


def api_error(outcome):
    assert isinstance(outcome, core.ApiError), outcome
    assert (outcome.status, outcome.body) == (404, ERROR_BODY.decode())


TLS_ROADS = {
    "admin-404": Road(ROADS["admin-404"].call, b"404 Not Found", ERROR_BODY, api_error),
    "rpc": Road(ROADS["rpc"].call, b"200 OK", RPC_BODY, equals(LONG_RESULT)),
    "x402-paid": Road(ROADS["x402-paid"].call, b"200 OK", RPC_BODY, equals(LONG_RESULT), free=1, paid=True),
    "drawdown-paid": Road(ROADS["drawdown-paid"].call, b"200 OK", RPC_BODY, equals(LONG_RESULT), paid=True),
}

# How the server ends its answer: (the part of the body sent, whether the
# close_notify goes before the FIN, whether the answer is whole).
ENDINGS = {
    "close-notify": (1, True, True),
    "fin-after-the-whole-body": (1, False, False),
    "fin-mid-body": (2, False, False),
}


@pytest.fixture
def http11_tls(tls_ca: trustme.CA, tls_ca_file: str, monkeypatch: pytest.MonkeyPatch) -> ssl.SSLContext:
    """A server's TLS that offers HTTP/1.1 alone; the SDKs trust its CA."""
    monkeypatch.setenv("SSL_CERT_FILE", tls_ca_file)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls_ca.issue_cert("127.0.0.1").configure_cert(ctx)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def close_delimited(road, ending, ctx):
    """The server's script: the first `road.free` requests get the 402
    challenge (framed by its length), the next one the answer with
    `Connection: close` and no length, ended as `ending` says."""
    part, notify, _ = ENDINGS[ending]
    answer = b"HTTP/1.1 %s\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n%s" % (
        road.status, road.body[:len(road.body) // part])
    return peer(road, answer, "close-notify" if notify else "fin", False, ctx)


def judge(road, ending, outcome):
    if ENDINGS[ending][2]:
        road.whole(outcome)
    else:
        assert type(outcome) is road.cut_error(), outcome
    assert "sess-secret" not in str(outcome)


async def outcome_of(road, raw):
    try:
        return await bounded(road.call(raw))
    except core.VelmoraError as e:
        return e


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("road_name", list(TLS_ROADS))
async def test_an_answer_framed_by_the_close_is_whole_only_with_close_notify(http11_tls, road_name, ending):
    road = TLS_ROADS[road_name]
    with RawServer(close_delimited(road, ending, http11_tls), timeout=PEER_TIMEOUT, scheme="https") as raw:
        judge(road, ending, await outcome_of(road, raw))


def tunnel_to(port, ctx):
    """An HTTPS proxy's script: a CONNECT is tunnelled to `port`; once the
    server's end closes, the proxy ends its own TLS with its close_notify,
    whatever the server did."""
    def serve(conn):
        conn.start_tls(ctx)
        conn.read_head()
        conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
        conn.relay(port)
        conn.close_notify()
    return serve


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("road_name", ["admin-404", "x402-paid"])
async def test_inside_an_https_proxy_tunnel_the_servers_close_notify_counts(
        http11_tls, monkeypatch, road_name, ending):
    road = TLS_ROADS[road_name]
    with RawServer(close_delimited(road, ending, http11_tls), timeout=PEER_TIMEOUT, scheme="https") as raw, \
            RawServer(tunnel_to(raw.port, http11_tls), timeout=PEER_TIMEOUT, scheme="https") as proxy:
        monkeypatch.setenv("HTTPS_PROXY", proxy.url(""))
        judge(road, ending, await outcome_of(road, raw))
        assert [r.split(b" ")[0] for r in proxy.received] == [b"CONNECT"] * (road.free + 1)


@pytest.mark.parametrize("ending", list(ENDINGS))
async def test_an_https_proxy_that_answers_an_http_url_is_judged_by_its_own_close_notify(
        http11_tls, monkeypatch, ending):
    # The proxy is the peer here: it reads the request for the http:// URL
    # and answers it itself.
    road = TLS_ROADS["admin-404"]
    with RawServer(close_delimited(road, ending, http11_tls), timeout=PEER_TIMEOUT) as raw:
        monkeypatch.setenv("HTTP_PROXY", raw.url("", scheme="https"))
        judge(road, ending, await outcome_of(road, raw))
        assert raw.received[0].startswith(b"GET http://127.0.0.1:%d/admin/" % raw.port)


@pytest.mark.parametrize("ending", list(ENDINGS))
async def test_a_pooled_connection_is_judged_by_its_own_close_notify(http11_tls, ending):
    # The first answer keeps the connection; the second, on it, is framed by
    # the close.
    part, notify, whole = ENDINGS[ending]
    framed = b"HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n\r\n%s" % (len(ERROR_BODY), ERROR_BODY)

    def serve(conn):
        conn.start_tls(http11_tls)
        if not (conn.read_request() and conn.send(framed) and conn.read_request()):
            return
        conn.send(b"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n%s" % ERROR_BODY[:len(ERROR_BODY) // part])
        if notify:
            conn.close_notify()

    road = TLS_ROADS["admin-404"]
    with RawServer(serve, timeout=PEER_TIMEOUT, scheme="https") as raw:
        admin = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=raw.url("/admin/")))
                                ).admin
        for first in (True, False):
            try:
                outcome = await bounded(admin.show_endpoint("abc"))
            except core.VelmoraError as e:
                outcome = e
            if first:
                api_error(outcome)
            else:
                judge(road, ending, outcome)
        assert raw.connections == 1
