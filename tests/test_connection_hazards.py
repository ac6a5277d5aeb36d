"""What a connection may carry, against peers scripted byte by byte: a folded
first header line fails that call and no later one (nothing hangs), a request
written on a pooled connection that then dies goes out once (POST and PATCH
on every service and JSON-RPC lane; a GET at most twice), at most
`pool_max_idle_per_host` connections stay idle per host, a complete answer
that arrives while the request is still being written is the answer, a
connection whose response failed inside its head is closed with the call,
bytes nobody asked for on an idle connection are never a later call's answer,
and a chunked answer's trailer lines are neither a new head nor headers.

Every await is bounded (`bounded`) and every peer reads with a timeout, so a
regression fails a test instead of holding up the run."""
import asyncio
import itertools
import json
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmora_sdk._core as core
from fixtures import Reply
from fixtures.raw import RawServer
from test_hostile_transport import CUT_HEADS

HOUR = 3600
GUARD = 30  # seconds: a hang guard, far above any call here
PEER_TIMEOUT = 10  # seconds a peer waits for a read before it gives up
STREAM = {"id": "s1", "name": "n", "status": "active", "created_at": "c", "updated_at": "u", "sequence": 7,
          "network": "eth", "dataset": "block", "region": "usa_east", "start_range": 1, "end_range": 2}
WEBHOOK = {"id": "w1", "name": "n", "status": "active", "network": "solana-mainnet", "created_at": "c"}
RPC_OK = {"jsonrpc": "2.0", "id": 1, "result": "0x"}
QUERY = {"meta": [], "data": [], "rows": 0, "rows_before_limit_at_least": 0,
         "statistics": {"elapsed": 0.1, "rows_read": 0, "bytes_read": 0}, "credits": 1}


async def bounded(awaitable):
    return await asyncio.wait_for(awaitable, GUARD)


def answer(body, status="200 OK"):
    """A complete keep-alive answer; `body` as bytes, or as JSON."""
    if not isinstance(body, bytes):
        body = json.dumps(body, separators=(",", ":")).encode()
    return (b"HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
            % (status.encode(), len(body), body))


def rpc_answer(result):
    return answer({"jsonrpc": "2.0", "id": 1, "result": result})


def rest(name, raw, **http):
    config = {"admin": core.AdminConfig, "streams": core.StreamsConfig, "webhooks": core.WebhooksConfig,
              "kvstore": core.KvStoreConfig, "sql": core.SqlConfig}[name](base_url=raw.url(f"/{name}/"))
    http_config = core.HttpConfig(**http) if http else None
    return getattr(core.VelmoraSdk(core.SdkFullConfig(api_key="k", http=http_config, **{name: config})), name)


def rpc_client(rpc_config=None, **http):
    http_config = core.HttpConfig(**http) if http else None
    return core.VelmoraSdk(core.SdkFullConfig(http=http_config, rpc=rpc_config or core.RpcConfig())).rpc


class ArgumentLane:
    """JSON-RPC calls that name their endpoint URL as an argument."""

    def __init__(self, raw, **http):
        self.rpc, self.url = rpc_client(**http), raw.url("/rpc")

    def call(self, method, params=None):
        return self.rpc.call(method, params, endpoint_url=self.url)


def seeded(url):
    seed = core.CachedToken(endpoint_url=url, token="t", exp_unix=int(time.time()) + HOUR)
    return rpc_client(core.RpcConfig(seed=seed))


def network_mapped(url):
    rpc = seeded(url + "/unused")
    rpc.set_networks({"base": url})
    return rpc


def minted(url, server):
    expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + HOUR))
    data = {"endpoint_url": url, "token": "t", "expires_at": expires}
    server.route("POST", "/v0/tooling-access/token", Reply(200, body={"data": data}))
    config = core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=server.url("/v0/")))
    return core.VelmoraSdk(config).rpc


def stream_destination():
    return core.StreamWebhookDestination(core.WebhookAttributes(url="https://h", max_retry=3, retry_interval_sec=1,
                                                                post_timeout_sec=10))


def webhook_template():
    return core.SolanaWalletFilterArgs(core.SolanaWalletFilterTemplate(["A"]))


# ---------------------------------------------------------------------------
# A folded first header line: that call fails, nothing else does


FOLD_CHILD = textwrap.dedent("""
    import asyncio, json, os, sys
    import velmora_sdk._core as core

    async def main(road, url):
        if road == "rpc":
            rpc = core.VelmoraSdk(core.SdkFullConfig()).rpc
            call = lambda: rpc.call("m", endpoint_url=url + "/rpc")
        else:
            sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=url + "/v0/")))
            call = lambda: sdk.admin.show_endpoint("abc")
        seen = []
        for _ in range(40):
            try:
                await asyncio.wait_for(call(), 10)
                seen.append("read")
            except asyncio.TimeoutError:
                seen.append("hang")
                break  # an I/O thread may be lost: nothing later would tell more
            except (core.HttpError, core.DecodeError):
                seen.append("refused")
            except Exception as e:
                seen.append(type(e).__name__)
        return seen

    print(json.dumps(asyncio.run(main(sys.argv[1], sys.argv[2]))), flush=True)
    os._exit(0)  # a spinning I/O thread must not hold up the exit
""")


@pytest.mark.parametrize("road", ["rpc", "admin"])
def test_a_folded_first_header_line_fails_that_call_alone(road, tmp_path):
    # Alternates a normal answer and one whose first header line is folded,
    # on one keep-alive connection for as long as the client keeps it. The
    # calls run in a child process: a lost I/O thread would spin on.
    body = b'{"jsonrpc":"2.0","id":1,"result":"0x1"}' if road == "rpc" else b"{}"
    heads = [b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nServer: raw\r\n",
             b"HTTP/1.1 200 OK\r\n\tX-Folded: y\r\nContent-Type: application/json\r\n"]
    turn = itertools.count()

    def serve(conn):
        while conn.read_request():
            head = heads[next(turn) % 2]
            conn.send(head + b"Content-Length: %d\r\n\r\n%s" % (len(body), body))

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        package_root = os.path.dirname(os.path.dirname(core.__file__))
        env = {**os.environ, "PYTHONPATH": os.pathsep.join([package_root, *sys.path])}
        out = subprocess.run([sys.executable, "-c", FOLD_CHILD, road, raw.url("")], env=env, cwd=tmp_path,
                             capture_output=True, timeout=180)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    seen = json.loads(out.stdout)
    assert seen == ["read", "refused"] * 20, seen


# ---------------------------------------------------------------------------
# A request written on a pooled connection that dies is not written again

WARM = 16  # calls at once: every I/O thread's pool gets idle connections
WARM_MARK, TARGET_MARK = "warm-call", "target-call"

# road: (client of a raw peer (and the `server` fixture, for a mint), the call
# carrying a mark, the answer that road reads)
POST_ROADS = {
    "admin-create": (lambda raw, srv: rest("admin", raw), lambda c, m: c.create_tag(m, "l"), b"{}"),
    "admin-update": (lambda raw, srv: rest("admin", raw), lambda c, m: c.update_endpoint(m, label="l"), b"{}"),
    "streams-create": (lambda raw, srv: rest("streams", raw),
                       lambda c, m: c.create_stream(m, "eth", "block", "usa_east", 1, 2, stream_destination(), 5,
                                                    False), STREAM),
    "webhooks-create": (lambda raw, srv: rest("webhooks", raw),
                        lambda c, m: c.create_webhook_from_template(
                            m, "solana-mainnet", core.WebhookDestinationAttributes("U", "none", None),
                            webhook_template()), WEBHOOK),
    "kvstore-add": (lambda raw, srv: rest("kvstore", raw), lambda c, m: c.add_list_item("k", m), b""),
    "kvstore-create": (lambda raw, srv: rest("kvstore", raw), lambda c, m: c.create_set(m, "v"), b""),
    "sql-query": (lambda raw, srv: rest("sql", raw), lambda c, m: c.query(m, "c"), QUERY),
    "rpc-configured": (lambda raw, srv: rpc_client(core.RpcConfig(endpoint_url=raw.url("/rpc"))),
                       lambda c, m: c.call(m, ["0x1"]), RPC_OK),
    "rpc-argument": (lambda raw, srv: ArgumentLane(raw), lambda c, m: c.call(m, ["0x1"]), RPC_OK),
    "rpc-network": (lambda raw, srv: network_mapped(raw.url("/rpc")), lambda c, m: c.call(m, network="base"),
                    RPC_OK),
    "rpc-seed": (lambda raw, srv: seeded(raw.url("/rpc")), lambda c, m: c.call(m, ["0x1"]), RPC_OK),
    "rpc-minted": (lambda raw, srv: minted(raw.url("/rpc"), srv), lambda c, m: c.call(m, ["0x1"]), RPC_OK),
}

GET_ROADS = {
    "admin-show": (lambda raw, srv: rest("admin", raw), lambda c, m: c.show_endpoint(m), b"{}"),
    "kvstore-get": (lambda raw, srv: rest("kvstore", raw), lambda c, m: c.get_set(m), {"data": {"value": "v"}}),
}


class AnswersOncePerConnection:
    """A peer: on every connection the first request is answered (keep-alive)
    and the second is read whole, noted in `unanswered`, and then the
    connection dies (`how`: "fin" or "rst"). The first WARM connections
    answer together, once all of them have their request: each warming call
    gets a connection of its own."""

    def __init__(self, body, how):
        self.reply, self.how = answer(body), how
        self.unanswered = []
        self._accepted = itertools.count(1)
        self._together = threading.Barrier(WARM, timeout=PEER_TIMEOUT)

    def __call__(self, conn):
        number = next(self._accepted)
        if not conn.read_request():
            return
        if number <= WARM:
            try:
                self._together.wait()
            except threading.BrokenBarrierError:
                pass
        conn.send(self.reply)
        second = conn.read_request()
        if second:
            self.unanswered.append(second)
            if self.how == "rst":
                conn.reset()


async def warm_then_call(raw, server, road, targets):
    """Warms the pools, then makes `targets` calls at once (spread over the
    I/O threads like the warming ones); their outcomes, results or errors."""
    make, call, body = road
    client = make(raw, server)
    warmed = await bounded(asyncio.gather(*(call(client, f"{WARM_MARK}-{i}") for i in range(WARM)),
                                          return_exceptions=True))
    assert [w for w in warmed if isinstance(w, BaseException)] == []
    assert raw.connections == WARM
    return await bounded(asyncio.gather(*(call(client, f"{TARGET_MARK}-{i}") for i in range(targets)),
                                        return_exceptions=True))


def times_in(requests, mark):
    return sum(mark.encode() in request for request in requests)


@pytest.mark.parametrize("how", ["fin", "rst"])
@pytest.mark.parametrize("road", list(POST_ROADS))
async def test_a_written_request_is_never_sent_again(server, road, how):
    targets = 8  # at once: lane 0 takes four, the other I/O threads the rest
    peer = AnswersOncePerConnection(POST_ROADS[road][2], how)
    with RawServer(peer, timeout=PEER_TIMEOUT) as raw:
        outcomes = await warm_then_call(raw, server, POST_ROADS[road], targets)
        marks = [f"{TARGET_MARK}-{i}" for i in range(targets)]
        assert [times_in(raw.received, mark) for mark in marks] == [1] * targets
        died = [times_in(peer.unanswered, mark) == 1 for mark in marks]
    # A call that went out on a fresh connection was answered; one written on
    # a warm connection that then died fails, and was written that once.
    assert any(died)
    for outcome, unanswered in zip(outcomes, died):
        if unanswered:
            assert type(outcome) is core.HttpError, outcome
            assert str(outcome).startswith("HTTP error: error sending request for url (")
        else:
            assert not isinstance(outcome, BaseException), outcome


@pytest.mark.parametrize("how", ["fin", "rst"])
@pytest.mark.parametrize("road", list(GET_ROADS))
async def test_a_get_on_a_dead_pooled_connection_goes_out_at_most_twice(server, road, how):
    peer = AnswersOncePerConnection(GET_ROADS[road][2], how)
    with RawServer(peer, timeout=PEER_TIMEOUT) as raw:
        [outcome] = await warm_then_call(raw, server, GET_ROADS[road], 1)
        sent = times_in(raw.received, f"{TARGET_MARK}-0")
        died = times_in(peer.unanswered, f"{TARGET_MARK}-0")
    assert died >= 1  # it went out on a warm connection first
    assert sent in (1, 2)
    if isinstance(outcome, BaseException):
        assert type(outcome) is core.HttpError
    else:
        assert sent == 2  # the second send was answered


# ---------------------------------------------------------------------------
# pool_max_idle_per_host

AT_ONCE = 24

IDLE_ROADS = {
    "admin": (lambda raw, limit: rest("admin", raw, pool_max_idle_per_host=limit), lambda c: c.show_endpoint("abc"),
              b"{}"),
    "rpc": (lambda raw, limit: ArgumentLane(raw, pool_max_idle_per_host=limit), lambda c: c.call("m"), RPC_OK),
}


@pytest.mark.parametrize("limit, left_open", [(2, (1, 2)), (None, (AT_ONCE, AT_ONCE)), (0, (0, 0)),
                                              (-1, (AT_ONCE, AT_ONCE))], ids=["2", "none", "0", "negative"])
@pytest.mark.parametrize("road", list(IDLE_ROADS))
async def test_idle_connections_kept_per_host(road, limit, left_open):
    make, call, body = IDLE_ROADS[road]
    reply = answer(body)
    together = threading.Barrier(AT_ONCE, timeout=PEER_TIMEOUT)
    closed = []

    def serve(conn):
        # All answers wait for the last request: each call has its own connection.
        if not conn.read_request():
            return
        try:
            together.wait()
        except threading.BrokenBarrierError:
            pass
        conn.send(reply)
        if conn.wait_closed():
            closed.append(conn)

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        client = make(raw, limit)
        results = await bounded(asyncio.gather(*(call(client) for _ in range(AT_ONCE)), return_exceptions=True))
        assert [r for r in results if isinstance(r, BaseException)] == []
        assert raw.connections == AT_ONCE
        await asyncio.sleep(0.5)  # idle for a while
        low, high = left_open
        for _ in range(100):  # closes still on their way get a bounded while more
            if AT_ONCE - len(closed) <= high:
                break
            await asyncio.sleep(0.05)
        still_open = AT_ONCE - len(closed)
    assert low <= still_open <= high


# ---------------------------------------------------------------------------
# A complete answer that arrives while the request is still being written

REFUSAL = {"jsonrpc": "2.0", "id": 1, "error": {"code": -32600, "message": "request too large"}}


def refuses_after_reading(reply):
    def serve(conn):
        # A small receive buffer: the client cannot have handed its whole
        # request to the kernel by the time the answer comes.
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        conn.read(1 << 20)  # of a request of megabytes
        conn.send(reply)  # complete by its Content-Length, no Connection: close
        # and the connection closes (with the request's rest unread: a reset)
    return serve


@pytest.mark.parametrize("size", [4 << 20, 8 << 20], ids=["4MB", "8MB"])
async def test_an_answer_before_the_request_is_written_is_the_rpc_answer(size):
    with RawServer(refuses_after_reading(answer(REFUSAL)), timeout=PEER_TIMEOUT) as raw:
        with pytest.raises(core.RpcError) as info:
            await bounded(ArgumentLane(raw).call("eth_sendRawTransaction", ["0x" + "ab" * (size // 2)]))
    assert info.value.code == -32600


@pytest.mark.parametrize("size", [4 << 20, 8 << 20], ids=["4MB", "8MB"])
@pytest.mark.parametrize("road", [
    lambda raw, big: rest("admin", raw).create_tag("abc", big),
    lambda raw, big: rest("kvstore", raw).add_list_item("k", big),
    lambda raw, big: rest("kvstore", raw).create_set("k", big),
], ids=["admin-create", "kvstore-add", "kvstore-create"])
async def test_an_answer_before_the_request_is_written_is_the_api_answer(road, size):
    reply = answer(b"request entity too large", "413 Payload Too Large")
    with RawServer(refuses_after_reading(reply), timeout=PEER_TIMEOUT) as raw:
        with pytest.raises(core.ApiError) as info:
            await bounded(road(raw, "x" * size))
    assert info.value.status == 413
    assert info.value.body == "request entity too large"


# ---------------------------------------------------------------------------
# The connection of a response cut inside its head closes with the call

BURST = 100

# road: (one client of a raw peer, its call)
CUT_ROADS = {
    "admin": (lambda raw: rest("admin", raw), lambda c: c.show_endpoint("abc")),
    "rpc": (ArgumentLane, lambda c: c.call("m")),
    "kvstore-unit": (lambda raw: rest("kvstore", raw), lambda c: c.delete_set("k")),
}


@pytest.mark.parametrize("sent", [CUT_HEADS["half-a-head"], CUT_HEADS["head-without-its-end"]],
                         ids=["half-a-head", "head-without-its-end"])
@pytest.mark.parametrize("road", list(CUT_ROADS))
async def test_a_connection_cut_inside_its_head_is_closed_with_the_call(road, sent):
    make, call = CUT_ROADS[road]
    closed = []

    def serve(conn):
        conn.read_head()
        conn.send(sent)
        conn.sock.shutdown(socket.SHUT_WR)  # the cut; the client's end is the client's to close
        if conn.wait_closed():
            closed.append(conn)

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        client = make(raw)  # one client, kept: its pool is not dropped with it
        results = await bounded(asyncio.gather(*(call(client) for _ in range(BURST)), return_exceptions=True))
        assert {type(r) for r in results} == {core.HttpError}
        # Each failed call's connection is closed as the call ends; wait
        # (bounded) for the closes to reach the peer.
        for _ in range(100):
            if len(closed) == raw.connections:
                break
            await asyncio.sleep(0.05)
        assert raw.connections >= BURST
        assert raw.connections - len(closed) == 0


# ---------------------------------------------------------------------------
# Bytes on an idle pooled connection are never a later call's answer

def kv_value(value):
    return answer({"data": {"value": value}})


async def value_of(get_set):
    return (await get_set).value


# case: (client of a raw peer, first call, second call (its value), the
# peer's answer to the n-th request it reads, the bytes it writes on the
# first connection once that is idle)
IDLE_BYTES = {
    "planted-rpc": (ArgumentLane, lambda c: c.call("m"), lambda c: c.call("m"),
                    lambda n: rpc_answer(f"answer-{n}"), rpc_answer("PLANTED")),
    "planted-kvstore": (lambda raw: rest("kvstore", raw), lambda c: c.get_set("k"),
                        lambda c: value_of(c.get_set("k")), lambda n: kv_value(f"answer-{n}"),
                        kv_value("PLANTED")),
    "stray-body-bytes": (lambda raw: rest("kvstore", raw), lambda c: c.get_set("k"),
                         lambda c: value_of(c.get_set("k")), lambda n: kv_value(f"answer-{n}"),
                         b'{"data":{"value":"stray"}}'),
    "body-after-204": (lambda raw: rest("kvstore", raw), lambda c: c.delete_set("k"),
                       lambda c: value_of(c.get_set("k")),
                       lambda n: b"HTTP/1.1 204 No Content\r\n\r\n" if n == 1 else kv_value(f"answer-{n}"),
                       b'{"deleted":true}'),
}


@pytest.mark.parametrize("case", list(IDLE_BYTES))
async def test_bytes_on_an_idle_connection_are_never_an_answer(case):
    make, first, second, reply_to, unasked = IDLE_BYTES[case]
    requests = itertools.count(1)
    first_done, written = threading.Event(), threading.Event()

    def serve(conn):
        while conn.read_request():
            n = next(requests)
            conn.send(reply_to(n))
            if n == 1:
                # Once the first call has its answer, its idle connection
                # gets bytes no request asked for.
                if first_done.wait(PEER_TIMEOUT):
                    conn.send(unasked)
                written.set()

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        client = make(raw)
        await bounded(first(client))
        first_done.set()
        assert await bounded(asyncio.to_thread(written.wait, PEER_TIMEOUT))
        # The second call is the peer's answer to the second request it read.
        assert await bounded(second(client)) == "answer-2"


# ---------------------------------------------------------------------------
# A chunked answer's trailer lines

def chunked(status, body, trailers):
    return (b"HTTP/1.1 %s\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"%x\r\n%s\r\n0\r\n%s\r\n" % (status.encode(), len(body), body, trailers))


TRAILER_ROADS = {
    "admin": lambda raw: rest("admin", raw).show_endpoint("abc"),
    "kvstore-unit": lambda raw: rest("kvstore", raw).delete_set("k"),
    "rpc": lambda raw: ArgumentLane(raw).call("m"),
}


@pytest.mark.parametrize("road", list(TRAILER_ROADS))
async def test_a_trailer_line_is_not_a_new_head(road):
    reply = chunked("503 Service Unavailable", b"{}", b"HTTP/1.1 200 OK:\r\n")

    def serve(conn):
        conn.read_request()
        conn.send(reply)

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        with pytest.raises(core.ApiError) as info:
            await bounded(TRAILER_ROADS[road](raw))
    assert info.value.status == 503


async def test_a_trailer_field_is_not_a_header():
    # A Location trailer on a redirect status would be followed if it were a header.
    reply = chunked("307 Temporary Redirect", b"moved", b"Location: /admin/endpoints/elsewhere\r\n")

    def serve(conn):
        while request := conn.read_request():
            conn.send(reply if b"/abc " in request else answer(b"{}"))

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        with pytest.raises(core.ApiError) as info:
            await bounded(rest("admin", raw).show_endpoint("abc"))
        assert len(raw.received) == 1
    assert (info.value.status, info.value.body) == (307, "moved")


@pytest.mark.parametrize("road", list(TRAILER_ROADS))
async def test_a_chunked_answer_with_a_trailer_is_read(road):
    body = b'{"jsonrpc":"2.0","id":1,"result":"0x2"}' if road == "rpc" else b"{}"

    def serve(conn):
        conn.read_request()
        conn.send(chunked("200 OK", body, b"X-Whatever: 1\r\n"))

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        result = await bounded(TRAILER_ROADS[road](raw))
    if road == "rpc":
        assert result == "0x2"
