"""Kept connections, against peers scripted byte by byte: a request written on
a kept connection that dies fails as an HTTP error even when no fresh
connection can be had (a connect failure means nothing was written), an
answer whose Content-Length values differ fails the call, the idle limit
keeps the connections later calls find (one at a time, over TLS, on a
loaded machine, in a forked child), and a connection the child of a fork()
still holds does not keep the parent's I/O thread busy once closed.

Every await is bounded and every peer reads with a timeout."""
import asyncio
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import types

import pytest

import velmora_sdk._core as core
from fixtures.raw import RawServer
from test_connection_hazards import (GET_ROADS, IDLE_ROADS, PEER_TIMEOUT, POST_ROADS, ArgumentLane,
                                     answer, bounded, rest, times_in)

ROADS = {**POST_ROADS, **GET_ROADS}


def over(raw, scheme):
    """`raw` as the road makers see it, its URLs in `scheme`."""
    return types.SimpleNamespace(url=lambda path="/": raw.url(path, scheme))


def run_child(script, *args):
    """Runs `script` in a fresh interpreter that loads this build of the module;
    its stdout."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], capture_output=True, text=True,
                         timeout=120, env=env, cwd=tempfile.gettempdir())
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout


# ---------------------------------------------------------------------------
# A written request that dies with no fresh connection to be had

class StopsListeningOnTheSecondRequest:
    """A peer: the first request on a connection is answered (keep-alive);
    the second is read whole and noted in `unanswered`, the listener closes
    (a fresh connect is refused from then on), and the connection dies
    (`how`: "fin" or "rst")."""

    def __init__(self, body, how):
        self.reply, self.how = answer(body), how
        self.unanswered = []
        self.raw = RawServer(self, timeout=PEER_TIMEOUT)

    def __call__(self, conn):
        if not conn.read_request():
            return
        conn.send(self.reply)
        second = conn.read_request()
        if second:
            self.unanswered.append(second)
            self.raw.stop_listening()
            if self.how == "rst":
                conn.reset()


@pytest.mark.parametrize("how", ["fin", "rst"])
@pytest.mark.parametrize("road", list(ROADS))
async def test_a_written_request_that_dies_is_an_http_error(server, road, how):
    make, call, body = ROADS[road]
    peer = StopsListeningOnTheSecondRequest(body, how)
    with peer.raw as raw:
        client = make(raw, server)
        await bounded(call(client, "warm-call"))
        with pytest.raises(core.HttpError) as info:
            await bounded(call(client, "target-call"))
        sent = times_in(raw.received, "target-call")
    # Written on the kept connection; a retry, where the method allows one,
    # found the port closed: still not a connect failure.
    assert type(info.value) is core.HttpError, info.value
    assert str(info.value).startswith("HTTP error: error sending request for url (")
    assert times_in(peer.unanswered, "target-call") == 1
    assert sent <= (1 if road in POST_ROADS else 2)


@pytest.mark.parametrize("road", list(ROADS))
async def test_a_refused_connect_is_a_connection_error(server, road):
    make, call, _ = ROADS[road]
    with RawServer(lambda conn: None, timeout=PEER_TIMEOUT) as raw:
        raw.stop_listening()
        with pytest.raises(core.ConnectionError):
            await bounded(call(make(raw, server), "target-call"))
        assert raw.connections == 0


# ---------------------------------------------------------------------------
# Content-Length values that differ

LENGTH_ROADS = {
    "admin-show": (lambda raw: rest("admin", raw, timeout_secs=5), lambda c: c.show_endpoint("abc"), b"{}"),
    "admin-create": (lambda raw: rest("admin", raw, timeout_secs=5), lambda c: c.create_tag("abc", "l"), b"{}"),
    "kvstore-get": (lambda raw: rest("kvstore", raw, timeout_secs=5), lambda c: c.get_set("k"),
                    b'{"data":{"value":"v"}}'),
    "rpc": (lambda raw: ArgumentLane(raw, timeout_secs=5), lambda c: c.call("m"),
            b'{"jsonrpc":"2.0","id":1,"result":"0x"}'),
}

# The Content-Length lines of an answer whose body is n bytes long.
TWO_LENGTHS = {
    "first-matches": lambda n: b"Content-Length: %d\r\nContent-Length: %d\r\n" % (n, n + 1),
    "second-matches": lambda n: b"Content-Length: %d\r\nContent-Length: %d\r\n" % (n + 1, n),
    "list-first-matches": lambda n: b"Content-Length: %d, %d\r\n" % (n, n + 1),
    "list-second-matches": lambda n: b"Content-Length: %d, %d\r\n" % (n + 1, n),
}


@pytest.mark.parametrize("lengths", list(TWO_LENGTHS))
@pytest.mark.parametrize("road", list(LENGTH_ROADS))
async def test_differing_content_lengths_fail_the_call(road, lengths):
    make, call, body = LENGTH_ROADS[road]
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + TWO_LENGTHS[lengths](len(body)) + b"\r\n"
    closed = threading.Event()

    def serve(conn):
        conn.read_request()
        conn.send(head + body)
        if conn.wait_closed():
            closed.set()

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        with pytest.raises(core.HttpError) as info:
            await bounded(call(make(raw)))
        assert type(info.value) is core.HttpError, info.value
        # and the connection is not kept
        assert await bounded(asyncio.to_thread(closed.wait, PEER_TIMEOUT))


# ---------------------------------------------------------------------------
# The idle limit keeps the connections later calls find

AT_ONCE = 12
ONE_BY_ONE = 20


class AnswersEveryRequest:
    """A keep-alive peer answering every request. While `burst` holds a
    barrier, a new connection's first request is answered once the barrier's
    count of them have arrived: each call of a burst gets a connection of
    its own."""

    def __init__(self, body, tls=None):
        self.reply, self.tls = answer(body), tls
        self.burst: threading.Barrier | None = None

    def __call__(self, conn):
        if self.tls is not None:
            conn.start_tls(self.tls)
        if not conn.read_request():
            return
        if self.burst is not None:
            try:
                self.burst.wait()
            except threading.BrokenBarrierError:
                pass
        conn.send(self.reply)
        while conn.read_request():
            conn.send(self.reply)


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("limit", [1, 2])
@pytest.mark.parametrize("road", list(IDLE_ROADS))
async def test_calls_one_at_a_time_after_a_burst_take_the_kept_connections(road, limit, scheme, tls):
    make, call, body = IDLE_ROADS[road]
    peer = AnswersEveryRequest(body, tls if scheme == "https" else None)
    with RawServer(peer, timeout=PEER_TIMEOUT) as raw:
        # A few rounds, a client each: which connections a burst leaves idle
        # depends on which of its answers were read first.
        for _ in range(3):
            client, before = make(over(raw, scheme), limit), raw.connections
            peer.burst = threading.Barrier(AT_ONCE, timeout=PEER_TIMEOUT)
            results = await bounded(asyncio.gather(*(call(client) for _ in range(AT_ONCE)),
                                                   return_exceptions=True))
            peer.burst = None
            assert [r for r in results if isinstance(r, BaseException)] == []
            assert raw.connections - before == AT_ONCE
            for _ in range(ONE_BY_ONE):
                await bounded(call(client))
            assert raw.connections - before - AT_ONCE <= 1


BUSY = """
import time
end = time.monotonic() + 120
while time.monotonic() < end:
    pass
"""


@pytest.fixture
def loaded_machine():
    """Half the CPUs kept busy, by a process each (each ends by itself within
    two minutes; all are killed when the test ends)."""
    count = max(2, len(os.sched_getaffinity(0)) // 2)
    busy = [subprocess.Popen([sys.executable, "-c", BUSY]) for _ in range(count)]
    yield
    for proc in busy:
        proc.kill()
    for proc in busy:
        proc.wait(10)


@pytest.mark.parametrize("road", list(IDLE_ROADS))
async def test_calls_one_at_a_time_under_load_keep_one_connection(road, loaded_machine):
    make, call, body = IDLE_ROADS[road]
    with RawServer(AnswersEveryRequest(body), timeout=PEER_TIMEOUT) as raw:
        client = make(raw, 1)
        for _ in range(300):
            await bounded(call(client))
        assert raw.connections == 1


FORKED_CALLS = """
import asyncio, os, signal, sys
import velmora_sdk._core as core

sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="k", http=core.HttpConfig(pool_max_idle_per_host=1),
                                         admin=core.AdminConfig(base_url=sys.argv[1])))

async def one_at_a_time(tag, n):
    for i in range(n):
        await asyncio.wait_for(sdk.admin.show_endpoint(f"{tag}-{i}"), 10)

asyncio.run(one_at_a_time("parent", 3))  # the parent keeps a connection
pid = os.fork()
if pid == 0:
    signal.alarm(60)
    code = 1
    try:
        asyncio.run(one_at_a_time("child", 20))
        code = 0
    finally:
        os._exit(code)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""


def test_a_forked_child_keeps_its_own_connection():
    carried = []  # per connection, the tags of the calls it carried

    def serve(conn):
        tags = set()
        carried.append(tags)
        while request := conn.read_request():
            tags.add("child" if b"/child-" in request else "parent")
            conn.send(answer(b"{}"))

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        assert run_child(FORKED_CALLS, raw.url("/v0/")).strip() == "0"
    assert [tags for tags in carried if "child" in tags] == [{"child"}]


# ---------------------------------------------------------------------------
# A connection closed in the parent while a forked child holds it

IO_THREADS_AFTER_A_CLOSE = """
import asyncio, os, signal, sys, time
import velmora_sdk._core as core
from fixtures.io_threads import io_busy_seconds

signal.alarm(60)
sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=sys.argv[1])))

async def call(tag):
    await asyncio.wait_for(sdk.admin.show_endpoint(tag), 10)

asyncio.run(call("kept"))
pid = os.fork()
if pid == 0:  # holds the kept connection's descriptor until it is killed
    os.close(1)
    os.close(2)
    time.sleep(30)
    os._exit(0)
try:
    asyncio.run(call("closing"))  # on the kept connection, answered with Connection: close
    time.sleep(0.5)  # the peer's end closes too
    before = io_busy_seconds()
    time.sleep(2)
    print(io_busy_seconds() - before, flush=True)
finally:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
os._exit(0)  # a busy I/O thread must not hold up the exit
"""


def test_a_connection_closed_while_a_forked_child_holds_it_leaves_the_io_threads_idle():
    def serve(conn):
        while request := conn.read_request():
            if b"/closing " in request:
                conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          b"Content-Length: 2\r\n\r\n{}")
                return
            conn.send(answer(b"{}"))

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        busy = float(run_child(IO_THREADS_AFTER_A_CLOSE, raw.url("/v0/")))
        assert raw.connections == 1  # both calls went over the kept connection
    assert busy < 0.3  # seconds the I/O threads ran or waited to run, over two idle seconds
