"""Self-tests of the loopback servers that the SDK's tests rely on, and of
the fault shim's short writes."""

from __future__ import annotations

import asyncio
import json
import math
import os
import ssl
import subprocess
import sys
import textwrap

import aiohttp
import pytest

from fixtures import Reply, ServiceServer
from fixtures.preload import build_preload
from test_kernel_bytes import slow_send  # noqa: F401  (the shim, built once)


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


# The shim's short writes, every send cut that may be (SLOW_SHORT_SENDS=1),
# on fresh loopback connections of a thread it acts on: for each case, the
# sizes of its sends in order (a pair for one sendmsg of two buffers) and,
# without SLOW_SHORT_FIRST, which of them go whole. A kernel takes a
# connection's first send of up to 32 bytes whole; SLOW_SHORT_FIRST=1 cuts
# it all the same.
SHIM_SENDS = {
    "socks5-greeting": ([4], [True]),
    "first-of-32": ([32], [True]),
    "first-of-33": ([33], [False]),
    "first-sendmsg": ([(2, 2)], [True]),
    "after-a-first": ([4, 4], [True, False]),
    "after-a-first-sendmsg": ([4, (2, 2)], [True, False]),
}

SHIM_CHILD = textwrap.dedent("""
    import ctypes, json, socket, sys, threading
    cases, seen = json.loads(sys.argv[1]), {}
    server = socket.create_server(("127.0.0.1", 0))

    def sends():
        ctypes.CDLL(None).prctl(15, b"velmora-io", 0, 0, 0)  # PR_SET_NAME: a thread the shim acts on
        for label, sizes in cases.items():
            client = socket.create_connection(server.getsockname())
            peer, _ = server.accept()
            counts = []
            for size in sizes:
                if isinstance(size, list):
                    counts.append(client.sendmsg([bytes(part) for part in size]))
                else:
                    counts.append(client.send(bytes(size)))
            client.close()
            received = b""
            while chunk := peer.recv(65536):
                received += chunk
            peer.close()
            seen[label] = [counts, len(received)]

    thread = threading.Thread(target=sends)
    thread.start()
    thread.join()
    print(json.dumps(seen))
""")


@pytest.mark.parametrize("short_first", ["0", "1"])
def test_the_shim_leaves_a_small_first_send_whole(slow_send, short_first):  # noqa: F811
    preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), slow_send]))
    env = {**{k: v for k, v in os.environ.items() if not k.startswith("SLOW_")}, "LD_PRELOAD": preload,
           "SLOW_SEND_THREAD": "velmora-io", "SLOW_SEND_US": "0", "SLOW_SHORT_SENDS": "1",
           "SLOW_SHORT_FIRST": short_first}
    cases = {label: sizes for label, (sizes, _) in SHIM_SENDS.items()}
    out = subprocess.run([sys.executable, "-c", SHIM_CHILD, json.dumps(cases)], env=env, capture_output=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    seen = json.loads(out.stdout)
    for label, (sizes, whole) in SHIM_SENDS.items():
        counts, received = seen[label]
        lengths = [sum(size) if isinstance(size, tuple) else size for size in sizes]
        expected = whole if short_first == "0" else [False] * len(sizes)
        assert [count == length for count, length in zip(counts, lengths)] == expected, label
        assert all(0 < count <= length for count, length in zip(counts, lengths)), label
        assert received == sum(counts), label  # what a send reports is what the peer gets


# Both children below make their connection with this, on the thread that
# looks at it.
IO_THREAD_PAIR = textwrap.dedent("""
    def pair_on_an_io_thread():
        \"\"\"A connection to a listener of its own, made on a thread the shim
        acts on (named as the SDK's I/O threads are): (client, peer).\"\"\"
        ctypes.CDLL(None).prctl(15, b"velmora-io", 0, 0, 0)  # PR_SET_NAME
        server = socket.create_server(("127.0.0.1", 0))
        client = socket.create_connection(server.getsockname())
        client.setsockopt(socket.IPPROTO_TCP, TCP_INQ, 1)
        peer, _ = server.accept()
        server.close()
        return client, peer
""")


# The shim's lagging view (SLOW_INFO_MOVES=N) of a connection whose peer sent
# a stream and ended it (a FIN, or a reset), all in the kernel before the
# first look: rounds of three looks (TCP_INFO, SIOCINQ, a MSG_PEEK of what is
# queued, the TCP_INQ hint of a recvmsg) each followed by a read of 4 KiB.
# Prints every look, what the reads got, and the moves as each copy of the
# shim the test preloaded counts them: the copies named on its command line,
# and only those (a sanitizer's runtime, or the fault tool's own copy of the
# shim, may come before them in LD_PRELOAD).
VIEW_CHILD = IO_THREAD_PAIR + textwrap.dedent("""
    import ctypes, errno, fcntl, json, os, socket, struct, sys, termios, threading, time
    end, size, copies = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    TCP_INQ = 36  # and TCP_CM_INQ
    stream = (bytes(range(256)) * (size // 256 + 1))[:size]
    looks, reads = [], []

    def look(s):
        info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
        queued = struct.unpack("i", fcntl.ioctl(s.fileno(), termios.FIONREAD, bytes(4)))[0]
        try:
            peeked = s.recv(max(queued, 1), socket.MSG_PEEK | socket.MSG_DONTWAIT)
            _, cmsgs, _, _ = s.recvmsg(1, socket.CMSG_SPACE(4), socket.MSG_PEEK | socket.MSG_DONTWAIT)
            hint = [struct.unpack("i", data)[0] for level, kind, data in cmsgs if kind == TCP_INQ][0]
        except (BlockingIOError, ConnectionResetError):  # a reset's error, reported once
            peeked, hint = b"", None
        looks.append([info[0], struct.unpack_from("Q", info, 128)[0], queued, peeked.hex(), hint])

    def run():
        client, peer = pair_on_an_io_thread()
        peer.sendall(stream)
        if end == "reset":
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            peer.close()
        else:
            peer.shutdown(socket.SHUT_WR)
        time.sleep(0.2)
        while True:
            for _ in range(3):
                look(client)
            try:
                got = client.recv(4096)
            except ConnectionResetError:
                reads.append("reset")
                return
            reads.append(got.hex())
            if not got:
                return

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    moved = []
    for path in copies:
        shim = ctypes.CDLL(path)
        shim.slow_io_count.restype = ctypes.c_ulong
        moved.append(shim.slow_io_count(6))
    print(json.dumps([looks, reads, moved]))
""")

ESTABLISHED, CLOSE, CLOSE_WAIT = 1, 7, 8


@pytest.mark.parametrize("copies", [1, 2])
@pytest.mark.parametrize("moves", [0, 9, 1000])
@pytest.mark.parametrize("end", ["fin", "reset"])
def test_the_shims_moving_view_agrees_with_every_figure_and_read(slow_send, tmp_path, end, moves,  # noqa: F811
                                                                 copies):
    size = 10_000
    second = tmp_path / "slow_send_again.so"
    second.write_bytes(open(slow_send, "rb").read())
    shims = [slow_send] + [str(second)] * (copies - 1)
    preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD")] + shims))
    env = {**{k: v for k, v in os.environ.items() if not k.startswith("SLOW_")}, "LD_PRELOAD": preload,
           "SLOW_SEND_THREAD": "velmora-io", "SLOW_SEND_US": "0", "SLOW_INFO_MOVES": str(moves)}
    out = subprocess.run([sys.executable, "-c", VIEW_CHILD, end, str(size), *shims], env=env, capture_output=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    looks, reads, moved = json.loads(out.stdout)
    stream = (bytes(range(256)) * (size // 256 + 1))[:size]
    # The reads get the kernel's bytes, cut nowhere, and the end as sent.
    assert b"".join(bytes.fromhex(r) for r in reads if r != "reset") == stream
    assert reads[-1] in (("reset", "") if end == "reset" else ("",))
    assert looks[-1][0] == (CLOSE if end == "reset" else CLOSE_WAIT)
    assert all(len(bytes.fromhex(r)) == 4096 for r in reads[:2])
    taken, shown = 0, 0
    for i, (state, received, queued, peeked, hint) in enumerate(looks):
        taken = sum(len(bytes.fromhex(r)) for r in reads[:i // 3] if r != "reset")
        fin = 1 if state == CLOSE_WAIT else 0 if state == ESTABLISHED else None
        if state == CLOSE:
            fin = received - taken - queued
        # What the reader took is the same in every figure, the FIN shown
        # only after every byte before it; a peek shows the queue, and the
        # hint counts the queue and the FIN.
        assert fin in (0, 1) and received - queued - fin == taken, looks[i]
        assert not fin or received - 1 == size, looks[i]
        assert state in (ESTABLISHED, CLOSE_WAIT if end == "fin" else CLOSE), looks[i]
        assert bytes.fromhex(peeked) == stream[taken:taken + queued], looks[i]
        assert hint in (None, queued + fin) and (hint is not None or queued + fin == 0), looks[i]
        assert received >= shown
        shown = received
    # Each of the first looks lets one byte in while they last; the view is
    # the kernel's once they are made and a read came.
    figures = [received for _, received, _, _, _ in looks]
    if moves == 0:
        assert figures[0] == size + (end == "fin")
    else:
        assert figures[:3] == [1, 2, 3]
        assert figures[3:6] == [4097, 4098, 4099]
    assert figures[-1] == size + (end == "fin")
    assert moved == [moved[0]] * copies
    assert moved[0] == moves if moves < len(looks) else moved[0] >= 9


@pytest.fixture(scope="session")
def arrive_within(tmp_path_factory):
    """fixtures/arrive_within.c, built once: a peer's bytes arrive within the
    calls the shim passes on to the kernel."""
    return build_preload(tmp_path_factory, "arrive_within", "-ldl")


# The view while bytes keep arriving: the peer sent the stream's first 100
# bytes, and each call the shim passes on to the kernel for the queue or the
# bytes (fixtures/arrive_within.c, preloaded after the shim) first makes 64
# more arrive, the last call a FIN. A look is TCP_INFO, SIOCINQ, a MSG_PEEK
# of what is queued and the TCP_INQ hint of a recvmsg; each is followed by
# a read, of 4 KiB (all there is: the view catches up with the kernel) and
# of 16 bytes (bytes stay behind: it lags) in turn. Prints the figures in
# the order they were had, and the moves the shim counts.
ARRIVALS_CHILD = IO_THREAD_PAIR + textwrap.dedent("""
    import ctypes, fcntl, json, socket, struct, sys, termios, threading, time
    arrive, shim, size, first, each = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
    TCP_INQ = 36  # and TCP_CM_INQ
    stream = (bytes(range(256)) * (size // 256 + 1))[:size]
    figures = []

    def look(s):
        info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
        figures.append(["received", info[0], struct.unpack_from("Q", info, 128)[0]])
        queued = struct.unpack("i", fcntl.ioctl(s.fileno(), termios.FIONREAD, bytes(4)))[0]
        figures.append(["queued", queued])
        try:
            figures.append(["peeked", s.recv(max(queued, 1), socket.MSG_PEEK | socket.MSG_DONTWAIT).hex()])
            _, cmsgs, _, _ = s.recvmsg(1, socket.CMSG_SPACE(4), socket.MSG_PEEK | socket.MSG_DONTWAIT)
            figures.append(["hint", [struct.unpack("i", data)[0] for _, kind, data in cmsgs if kind == TCP_INQ][0]])
        except BlockingIOError:  # nothing queued
            pass

    def run():
        client, peer = pair_on_an_io_thread()
        peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        peer.sendall(stream[:first])
        time.sleep(0.2)
        kept = ctypes.create_string_buffer(stream, size)
        ctypes.CDLL(arrive).arrive_within(client.fileno(), peer.fileno(), kept, ctypes.c_size_t(size),
                                          ctypes.c_size_t(first), ctypes.c_size_t(each))
        for turn in range(size):
            look(client)
            got = client.recv(16 if turn % 2 else 4096)
            figures.append(["read", got.hex()])
            if not got:
                return

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    counts = ctypes.CDLL(shim).slow_io_count
    counts.restype = ctypes.c_ulong
    arrivals = ctypes.CDLL(arrive).arrive_count
    arrivals.restype = ctypes.c_ulong
    print(json.dumps([figures, counts(6), arrivals()]))
""")


@pytest.mark.parametrize("moves", [0, 9, 1000])
def test_the_shims_view_keeps_the_kernels_order_while_bytes_arrive(slow_send, arrive_within, moves):  # noqa: F811
    # The core's reading of a count rests on it (kernel_count in
    # core/http/guards.cpp): the kernel's count of bytes received only grows,
    # and the reader is the thread that looks, so every figure of the bytes
    # received at a moment (TCP_INFO's, less a FIN; what was read plus the
    # queue, or plus the hint, less a FIN) is at least each one had before
    # it, and at least what a read or a peek before it got. A view that
    # passed on the kernel's queue where it had caught up at its TCP_INFO
    # look let in bytes that arrived between the two, and its next TCP_INFO
    # showed fewer: the core then found figures no count can give and
    # refused valid answers now and then (on a libcurl that drops head
    # bytes, answers sent in small pieces). Without moves the figures are
    # the kernel's own, which keep that order too.
    size, first, each = 5000, 100, 64
    preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), slow_send, arrive_within]))
    env = {**{k: v for k, v in os.environ.items() if not k.startswith("SLOW_")}, "LD_PRELOAD": preload,
           "SLOW_SEND_THREAD": "velmora-io", "SLOW_SEND_US": "0", "SLOW_INFO_MOVES": str(moves)}
    out = subprocess.run([sys.executable, "-c", ARRIVALS_CHILD, arrive_within, slow_send, str(size), str(first),
                          str(each)], env=env, capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    figures, moved, arrivals = json.loads(out.stdout)
    stream = (bytes(range(256)) * (size // 256 + 1))[:size]
    assert arrivals == (size - first + each - 1) // each + 1  # all of it, and the FIN
    assert moved == moves if moves < 10 else moved > 10
    taken, floor = 0, 0  # bytes read; the most bytes received that a figure so far proves
    for i, (kind, *value) in enumerate(figures):
        if kind == "received":
            state, received = value
            assert state in (ESTABLISHED, CLOSE_WAIT), figures[i]
            at = received - (state == CLOSE_WAIT)
            assert state == ESTABLISHED or at == size, figures[i]
        elif kind == "queued":
            at = taken + value[0]
        elif kind == "hint":  # counts a FIN too, once all bytes are in
            at = min(taken + value[0], size)
        else:
            got = bytes.fromhex(value[0])
            assert got == stream[taken:taken + len(got)], figures[i]
            if kind == "read":
                taken += len(got)
            else:
                assert figures[i - 1][1] in (0, len(got)), figures[i - 1:i + 1]  # the queue, while it holds
            floor = max(floor, taken + len(got) * (kind == "peeked"))
            continue
        assert at >= floor, figures[max(i - 8, 0):i + 1]
        floor = at
    assert taken == size and figures[-1] == ["read", ""]
