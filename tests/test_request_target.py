"""The request line of a call, recorded byte for byte by raw peers: a URL
whose query is empty ("lists?", "streams?") keeps its "?" on every road
(straight to the server, through an HTTP proxy in absolute form, past a
proxy that NO_PROXY bypasses, through a SOCKS5 proxy or a CONNECT tunnel in
origin form, and in libcurl's second send of a GET whose pooled connection
died), NO_PROXY decides the road and the form together, and a base URL's
userinfo never reaches a request line."""
import asyncio
import contextlib
import json

import pytest

import velmora_sdk._core as core
from fixtures.proxies import SOCKS5_SUCCEEDED, socks5
from fixtures.raw import RawServer

GUARD = 30  # seconds: a hang guard, far above any call here
PEER_TIMEOUT = 10  # seconds a peer waits for a read before it gives up
SECRET = "user:secret@"

LISTS = {"data": {"keys": []}, "cursor": ""}
PAGE = {"data": [], "pageInfo": {"limit": 10, "offset": 0, "total": 0}}

# road: (service, call, target under the service's base path, answer's body)
EMPTY_QUERY_ROADS = {
    "kvstore-sets": ("kvstore", lambda c: c.get_sets(), "sets?", {"data": [], "cursor": ""}),
    "kvstore-lists": ("kvstore", lambda c: c.get_lists(), "lists?", LISTS),
    "kvstore-list": ("kvstore", lambda c: c.get_list("k"), "lists/k?", {"data": {"items": []}, "cursor": ""}),
    "streams-list": ("streams", lambda c: c.list_streams(), "streams?", PAGE),
    "webhooks-list": ("webhooks", lambda c: c.list_webhooks(), "webhooks?", PAGE),
}
# Beside them, a query with pairs and none at all, whose target libcurl builds.
ROADS = dict(EMPTY_QUERY_ROADS, **{
    "kvstore-lists-paged": ("kvstore", lambda c: c.get_lists(0, "c"), "lists?limit=0&cursor=c", LISTS),
    "kvstore-get": ("kvstore", lambda c: c.get_set("k"), "sets/k", {"data": {"value": "v"}}),
})


async def bounded(awaitable):
    return await asyncio.wait_for(awaitable, GUARD)


def answer(body):
    data = json.dumps(body, separators=(",", ":")).encode()
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(data), data)


def client(service, base):
    config = {"kvstore": core.KvStoreConfig, "streams": core.StreamsConfig,
              "webhooks": core.WebhooksConfig}[service](base_url=f"{base}/{service}/")
    return getattr(core.VelmoraSdk(core.SdkFullConfig(api_key="k", **{service: config})), service)


def request_lines(peer):
    return [head.split(b"\r\n", 1)[0].decode("latin-1") for head in peer.received]


def answering(body, tls=None):
    """A server (or an HTTP proxy that answers itself): every request on a
    connection gets the answer; with `tls`, behind a TLS handshake."""
    reply = answer(body)

    def serve(conn):
        if tls is not None:
            conn.start_tls(tls)
        while conn.read_request() and conn.send(reply):
            pass
    return serve


def tunnel_to(port):
    """An HTTP proxy that answers a CONNECT (recorded) by tunnelling to `port`."""
    def serve(conn):
        conn.read_head()
        conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
        conn.relay(port)
    return serve


def socks5_to(port, asked):
    """A SOCKS5 proxy without authentication: each CONNECT is tunnelled to
    `port`; the port asked for is noted in `asked`."""
    def serve(conn):
        asked.append(socks5(conn, SOCKS5_SUCCEEDED))
        conn.relay(port)
    return serve


# way: (environment, with "{proxy}" for the proxy's port; the proxy's peer;
# whether the origin speaks TLS; whether the proxy is the one that answers
# the request in absolute form)
WAYS = {
    "direct": ({}, None, False, False),
    "http-proxy": ({"HTTP_PROXY": "http://127.0.0.1:{proxy}"}, "answering", False, True),
    "proxy-without-scheme": ({"http_proxy": "127.0.0.1:{proxy}"}, "answering", False, True),
    "all-proxy": ({"ALL_PROXY": "HTTP://127.0.0.1:{proxy}"}, "answering", False, True),
    "no-proxy": ({"HTTP_PROXY": "http://127.0.0.1:{proxy}", "NO_PROXY": "127.0.0.1"}, "answering", False, False),
    "socks5": ({"ALL_PROXY": "socks5://127.0.0.1:{proxy}"}, "socks5", False, False),
    "socks5h": ({"HTTP_PROXY": "socks5h://127.0.0.1:{proxy}"}, "socks5", False, False),
    "connect": ({"HTTPS_PROXY": "http://127.0.0.1:{proxy}"}, "connect", True, False),
}


@pytest.mark.parametrize("userinfo", ["", SECRET], ids=["plain", "userinfo"])
@pytest.mark.parametrize("way", list(WAYS))
@pytest.mark.parametrize("road", list(ROADS))
async def test_the_request_line_on_every_road(monkeypatch, tls, road, way, userinfo):
    service, call, target, body = ROADS[road]
    env, proxy_kind, https, absolute = WAYS[way]
    path = f"/{service}/{target}"
    asked = []
    with contextlib.ExitStack() as stack:
        origin = stack.enter_context(RawServer(answering(body, tls if https else None), timeout=PEER_TIMEOUT))
        proxy = None
        if proxy_kind is not None:
            serve = {"answering": answering(body), "socks5": socks5_to(origin.port, asked),
                     "connect": tunnel_to(origin.port)}[proxy_kind]
            proxy = stack.enter_context(RawServer(serve, timeout=PEER_TIMEOUT))
            for name, value in env.items():
                monkeypatch.setenv(name, value.format(proxy=proxy.port))
        scheme = "https" if https else "http"
        await bounded(call(client(service, f"{scheme}://{userinfo}127.0.0.1:{origin.port}")))
        at_origin, at_proxy = request_lines(origin), request_lines(proxy) if proxy else []
    if absolute:
        assert (at_proxy, at_origin) == ([f"GET http://127.0.0.1:{origin.port}{path} HTTP/1.1"], [])
    else:
        assert at_origin == [f"GET {path} HTTP/1.1"]
        assert at_proxy == ([f"CONNECT 127.0.0.1:{origin.port} HTTP/1.1"] if proxy_kind == "connect" else [])
    assert asked == ([origin.port] if proxy_kind == "socks5" else [])
    if way == "no-proxy":
        assert proxy.connections == 0


@pytest.mark.parametrize("no_proxy, proxied", [
    ("127.0.0.1", False),
    ("localhost,127.0.0.0/8", False),
    ("other.example 127.0.0.1", False),  # blanks separate entries too
    (" .other.example ,*", False),
    ("*", False),
    ("127.0.0.2, ::1, localhost", True),  # a name never matches an address
    ("127.0.0.1:{port}", True),  # entries carry no port
])
async def test_no_proxy_decides_the_road_and_the_form_together(monkeypatch, no_proxy, proxied):
    with RawServer(answering(LISTS), timeout=PEER_TIMEOUT) as origin, \
            RawServer(answering(LISTS), timeout=PEER_TIMEOUT) as proxy:
        monkeypatch.setenv("HTTP_PROXY", proxy.url(""))
        monkeypatch.setenv("NO_PROXY", no_proxy.format(port=origin.port))
        await bounded(client("kvstore", f"http://{SECRET}127.0.0.1:{origin.port}").get_lists())
        at_origin, at_proxy = request_lines(origin), request_lines(proxy)
    if proxied:
        assert (at_proxy, at_origin) == ([f"GET http://127.0.0.1:{origin.port}/kvstore/lists? HTTP/1.1"], [])
    else:
        assert (at_origin, at_proxy) == (["GET /kvstore/lists? HTTP/1.1"], [])


def answers_once_with(body):
    """A peer that answers the first request on each connection (keep-alive),
    then reads the next one whole and closes without an answer: libcurl
    sends that GET again on a fresh connection."""
    reply = answer(body)

    def serve(conn):
        if conn.read_request() and conn.send(reply):
            conn.read_request()
    return serve


@pytest.mark.parametrize("via", ["direct", "http-proxy"])
@pytest.mark.parametrize("road", list(EMPTY_QUERY_ROADS))
async def test_libcurls_second_send_of_a_get_carries_the_same_line(monkeypatch, road, via):
    service, call, target, body = EMPTY_QUERY_ROADS[road]
    path = f"/{service}/{target}"
    with RawServer(answering(body), timeout=PEER_TIMEOUT) as origin:
        with RawServer(answers_once_with(body), timeout=PEER_TIMEOUT) as peer:
            if via == "http-proxy":
                monkeypatch.setenv("HTTP_PROXY", peer.url(""))
                line = f"GET http://127.0.0.1:{origin.port}{path} HTTP/1.1"
            else:
                line = f"GET {path} HTTP/1.1"
            base = f"http://{SECRET}127.0.0.1:{(origin if via == 'http-proxy' else peer).port}"
            c = client(service, base)
            await bounded(call(c))  # leaves its connection idle in the pool
            await bounded(call(c))  # on that connection, which dies; then on a fresh one
            lines = request_lines(peer)
        assert origin.connections == 0
    assert (peer.connections, lines) == (2, [line] * 3)
