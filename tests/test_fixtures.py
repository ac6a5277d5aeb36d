"""Self-tests of the loopback servers that the SDK's tests rely on."""

from __future__ import annotations

import asyncio
import math
import os
import ssl

import aiohttp
import pytest

from fixtures import Reply, ServiceServer


async def raw_exchange(port: int, request: bytes) -> bytes:
    """Sends bytes as they are and reads until the server closes."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(request)
    await writer.drain()
    data = await reader.read()
    writer.close()
    return data


@pytest.mark.parametrize(
    "target, path, query",
    [
        ("/v0/endpoints?", "/v0/endpoints", ""),
        ("/v0/endpoints?limit=10&tag_ids=1&tag_ids=2&q=%20a+b", "/v0/endpoints", "limit=10&tag_ids=1&tag_ids=2&q=%20a+b"),
        ("/v0/endpoints/a%2Fb%2E%2E", "/v0/endpoints/a%2Fb%2E%2E", None),
        ("/kv/rest/v1/sets/x??y", "/kv/rest/v1/sets/x", "?y"),
    ],
)
async def test_records_the_request_as_sent(server: ServiceServer, target: str, path: str, query: str | None) -> None:
    server.route("POST", path, Reply(201, body={"ok": True}))
    body = b'{"a":1}\x00\xff'
    raw = (
        f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-KEY: k1\r\nX-Dup: 1\r\nX-Dup: 2\r\n"
        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    ).encode() + body
    answer = await raw_exchange(server.port, raw)
    assert answer.startswith(b"HTTP/1.1 201 Created\r\n")
    assert answer.endswith(b'\r\n\r\n{"ok":true}')
    assert b"Content-Type: application/json\r\n" in answer
    rec = server.single()
    assert (rec.method, rec.target, rec.path, rec.query) == ("POST", target, path, query)
    assert rec.header_names == ["Host", "x-api-KEY", "X-Dup", "X-Dup", "Content-Length", "Connection"]
    assert rec.header("X-API-KEY") == "k1" and rec.header_all("x-dup") == ["1", "2"]
    assert rec.body == body and rec.version == "HTTP/1.1" and rec.scheme == "http"


async def test_scripts_queues_callables_and_default(server: ServiceServer) -> None:
    server.route("POST", "/rpc", [Reply(402, body={"accepts": []}), Reply(200, body="done")])
    server.route("GET", "*", lambda rec: Reply(200, body={"echo": rec.target}))

    async def answer_later(rec):
        await asyncio.sleep(0)
        return Reply(599, body=b"odd", headers=[("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")])

    server.route("*", "/odd", answer_later)
    server.set_default(Reply(418, body=b"unscripted"))
    async with aiohttp.ClientSession() as s:
        got = []
        for method, path in [("POST", "/rpc"), ("POST", "/rpc"), ("POST", "/rpc"), ("GET", "/any?x=1"), ("PUT", "/odd")]:
            async with s.request(method, server.url(path), data=b"{}") as r:
                got.append((r.status, await r.read(), r.headers.getall("Set-Cookie", [])))
    assert got == [
        (402, b'{"accepts":[]}', []),
        (200, b"done", []),
        (418, b"unscripted", []),  # the queue is used up
        (200, b'{"echo":"/any?x=1"}', []),
        (599, b"odd", ["a=1", "b=2"]),
    ]
    assert [r.path for r in server.requests_to("/rpc", "POST")] == ["/rpc"] * 3


async def test_connection_faults(server: ServiceServer) -> None:
    server.route("GET", "/stall", Reply(200, body=b"never", stall=math.inf))
    server.route("POST", "/drop", Reply(200, drop=True))
    server.route("GET", "/close", Reply(200, body=b"bye", close=True))
    server.route("GET", "/slow", Reply(204, delay=0.05))
    async with aiohttp.ClientSession() as s:
        async with s.get(server.url("/stall"), timeout=aiohttp.ClientTimeout(sock_read=0.3)) as r:
            assert r.status == 200 and r.content_length == 5  # the head arrived, the body never does
            with pytest.raises(asyncio.TimeoutError):
                await r.read()
        with pytest.raises(aiohttp.ServerDisconnectedError):
            await s.post(server.url("/drop"))  # a GET would be re-sent once by this client
        async with s.get(server.url("/close")) as r:
            assert r.headers["Connection"] == "close" and await r.read() == b"bye"
        async with s.get(server.url("/slow")) as r:
            assert r.status == 204
    assert [r.path for r in server.requests] == ["/stall", "/drop", "/close", "/slow"]


async def test_holds_a_thousand_concurrent_connections(server: ServiceServer) -> None:
    n = 1000
    arrived = 0
    all_in = asyncio.Event()

    async def hold(rec):  # runs on the server's loop: answers once all n are in flight
        nonlocal arrived
        arrived += 1
        if arrived == n:
            all_in.set()
        await all_in.wait()
        return Reply(200, body=b"ok")

    server.route("GET", "/hold", hold)
    # No connection limit on the client: every request needs its own connection.
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)) as s:

        async def one(i: int) -> bytes:
            async with s.get(server.url(f"/hold?i={i}")) as r:
                return await r.read()

        # The bound only turns a server that cannot hold them all into a failure instead of a hang.
        results = await asyncio.wait_for(asyncio.gather(*(one(i) for i in range(n))), 120)
    assert results == [b"ok"] * n
    reqs = server.requests
    assert sorted(r.target for r in reqs) == sorted(f"/hold?i={i}" for i in range(n))
    assert len({r.peer for r in reqs}) == n


async def test_wait_for_and_reset(server: ServiceServer) -> None:
    server.route("GET", "/x", Reply(200, delay=math.inf))
    async with aiohttp.ClientSession() as s:
        task = asyncio.create_task(s.get(server.url("/x")))
        (rec,) = await server.wait_for(1)
        assert rec.path == "/x"
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    server.reset()
    assert server.requests == []


async def test_https_with_test_ca(https_server: ServiceServer, client_ssl_context: ssl.SSLContext, tls_ca_file: str) -> None:
    https_server.route("GET", "/v0/", Reply(200, body={"tls": True}))
    assert https_server.url("/v0/").startswith("https://127.0.0.1:")
    assert os.environ["SSL_CERT_FILE"] == tls_ca_file
    # A default context trusts the CA through SSL_CERT_FILE alone, as the SDK does.
    for ctx in (client_ssl_context, ssl.create_default_context()):
        async with aiohttp.ClientSession() as s:
            async with s.get(https_server.url("/v0/"), ssl=ctx) as r:
                assert await r.json() == {"tls": True}
            async with s.get(f"https://localhost:{https_server.port}/v0/", ssl=ctx) as r:
                assert r.status == 200
    untrusting = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    async with aiohttp.ClientSession() as s:
        with pytest.raises(aiohttp.ClientConnectorCertificateError):
            await s.get(https_server.url("/v0/"), ssl=untrusting)
    assert [r.scheme for r in https_server.requests] == ["https", "https"] * 2


async def test_proxy_tunnels_and_forwards(make_server, proxy, client_ssl_context: ssl.SSLContext) -> None:
    plain, tls = make_server(), make_server(tls=True)
    plain.route("GET", "/a", Reply(200, body=b"plain"))
    tls.route("GET", "/b", Reply(200, body=b"tls"))
    async with aiohttp.ClientSession() as s:
        async with s.get(plain.url("/a?q=1"), proxy=proxy.url) as r:
            assert await r.read() == b"plain"
        auth = {"Proxy-Authorization": "Basic dTpw"}
        async with s.get(tls.url("/b"), proxy=proxy.url, proxy_headers=auth, ssl=client_ssl_context) as r:
            assert await r.read() == b"tls"
    forwarded, tunnel = proxy.requests
    assert (forwarded.method, forwarded.target) == ("GET", plain.url("/a?q=1"))
    assert plain.single().target == "/a?q=1"
    assert (tunnel.method, tunnel.target) == ("CONNECT", f"127.0.0.1:{tls.port}")
    assert tunnel.header("proxy-authorization") == "Basic dTpw"
    assert tls.single().target == "/b"
