"""A head that libcurl cut short is no answer, however the connection ends.

A libcurl before 8.5.0 throws away the rest of a read where a head's line
ends and a NUL follows; whether it did is told by counting the bytes it
took from the kernel. These peers end the connection in the ways that
leave the kernel's figures hardest to read:

- a reset right after the head's end and body, with no FIN, where a read
  that ends in "\\r\\n\\0" loses exactly one byte (the size of a FIN);
- an answer written as the server accepts, closed at once, so that the FIN
  is in before the request is written (directly, and through a SOCKS5
  proxy that sends its reply, the answer and the FIN in one segment);
- TCP urgent bytes, which the kernel counts like any other.

Valid answers that end the same ways stay answers. On a libcurl that
refuses a NUL line itself the cut heads fail there, the same way.

Every await is bounded and every peer read has a timeout."""
import fcntl
import json
import os
import socket
import struct
import termios
import subprocess
import sys
import textwrap
import time

import pytest

import velmora_sdk._core as core
from fixtures import curl
from fixtures.raw import RawServer
from test_connection_hazards import PEER_TIMEOUT, bounded, rest
from test_kernel_bytes import slow_send  # noqa: F401  (the shim, built once)
from test_response_heads import BODIES, SERVICE_ROADS, calls_under_slow_receives, expected_error, reply
from test_paid_never_written import CHALLENGE, payer

# The bodiless roads again with a head of some 100 KB (a configured header),
# past the chunk in which libcurl sends a head whole (64 KiB in 8.21.0): it
# goes out in many sends, most of them in the transfer's later steps.
PAD = {"x-pad": "p" * 100_000}
LONG_HEAD_ROADS = {
    f"{road}-long-head": (lambda raw, service=service: rest(service, raw, timeout_secs=5, headers=PAD),
                          SERVICE_ROADS[road][1])
    for road, service in (("admin-show", "admin"), ("kvstore-get", "kvstore"), ("kvstore-unit", "kvstore"))}
CHILD_ROADS = {**SERVICE_ROADS, **LONG_HEAD_ROADS}

BODIES = {**BODIES, "kvstore-unit": b'{"deleted":true}', "streams-list": b'{"data":[]}',
          "webhooks-list": b'{"data":[]}', "sql-query": b'{"meta":[],"data":[],"rows":0}'}
JSON = b"Content-Type: application/json\r\n"


def length(body):
    return b"Content-Length: %d\r\n" % len(body)


# name: (the parts of an answer to a road whose good body is `body`), each
# part sent alone after a pause: the first ends with a NUL after a line's
# end, which libcurl 7.88 drops alone
DROPPED_BYTE = {
    "nul-ends-a-read": lambda body: (b"HTTP/1.1 200 OK\r\n" + JSON + length(body) + b"\x00",
                                     b"\r\n" + body),
    "nul-starts-the-length-line": lambda body: (b"HTTP/1.1 200 OK\r\n" + JSON + b"\x00",
                                                length(body) + b"\r\n" + body),
    "nul-after-an-interim-head": lambda body: (b"HTTP/1.1 100 Continue\r\n\r\n\x00", reply(body)),
}


def then_reset(parts, pause=0.03):
    """A peer that reads one request, sends `parts` `pause` apart, then at
    once resets the connection (no FIN)."""
    def serve(conn):
        if not conn.read_request():
            return
        for i, part in enumerate(parts):
            if i:
                time.sleep(pause)
            conn.send(part)
        conn.reset()
    return serve


async def outcome(road, serve, **raw):
    make, call = SERVICE_ROADS[road]
    with RawServer(serve, timeout=PEER_TIMEOUT, **raw) as server:
        try:
            result = await bounded(call(make(server)))
        except core.VelmoraError as e:
            return type(e).__name__, getattr(e, "status", None)
        return "result", shown(result)


def shown(result):
    """What a result can be compared by (records have no ==)."""
    if result is None or isinstance(result, (str, int, list, dict)):
        return result
    return getattr(result, "value", type(result).__name__)


def no_nul(parts):
    return tuple(p.replace(b"\x00", b"") for p in parts)


@pytest.mark.parametrize("case", list(DROPPED_BYTE))
@pytest.mark.parametrize("road", list(SERVICE_ROADS))
async def test_a_byte_dropped_before_a_reset_is_never_an_answer(road, case):
    parts = DROPPED_BYTE[case](BODIES[road])
    for _ in range(3):
        got = await outcome(road, then_reset(parts))
        assert got[0] == expected_error(road).__name__, got
    # The same bytes without the NUL, and the same reset: an answer.
    assert await outcome(road, then_reset(no_nul(parts))) == await outcome(road, then_reset((b"".join(
        no_nul(parts)),)))


@pytest.mark.parametrize("road", ["kvstore-get", "rpc", "paid"])
async def test_an_answer_then_a_reset_is_an_answer(road):
    whole = reply(BODIES[road])
    got = await outcome(road, then_reset((whole,)))
    assert got[0] == "result", got
    # in two parts split after a line's end, as the cut heads are
    assert await outcome(road, then_reset((whole[:17], whole[17:]))) == got


@pytest.mark.parametrize("road", ["kvstore-get", "rpc", "sql-query"])
async def test_a_body_read_to_a_reset_is_never_whole(road):
    # The reset is the body's end: a judgement made meanwhile must leave
    # its error to libcurl's next read.
    body = BODIES[road]
    until_close = b"HTTP/1.1 200 OK\r\n" + JSON + b"Connection: close\r\n\r\n" + body
    for _ in range(5):
        got = await outcome(road, then_reset((until_close,), 0))
        assert got[0] != "result", got


async def test_a_402_challenge_with_a_dropped_byte_is_never_paid():
    head, _, body = CHALLENGE.partition(b"\r\n\r\n")
    head = head.replace(b"\r\nConnection: close", b"")
    with RawServer(then_reset((head + b"\r\n\x00", b"\r\n" + body)), timeout=PEER_TIMEOUT) as server:
        rpc = payer(server.url("/"), 5)
        with pytest.raises(core.VelmoraError) as info:
            await bounded(rpc.call("eth_blockNumber", network="base-sepolia"))
        assert type(info.value) is core.HttpError, info.value
        assert server.connections == 1
        assert not any(b"payment-signature" in r.lower() for r in server.received)


# An answer sent as the server accepts: the request is written after its
# FIN. The head is past 16 KiB, libcurl 7.88's read: the first read ends
# inside a line that a NUL starts, and what it drops hides a length.
READ = 16384


def long_head_answer(body, nul=True):
    start = b"HTTP/1.1 200 OK\r\n" + JSON + b"X-Filler: " + b"a" * 16000 + b"\r\n"
    hidden = b"\x00X-Hidden: 1\r\nContent-Length: 999\r\nX-Pad: "
    first = start + hidden + b"b" * (READ - len(start) - len(hidden) - 2) + b"\r\n"
    assert len(first) == READ
    answer = first + length(body) + b"\r\n" + body
    # Without the NUL the hidden lines are fields of no weight.
    return answer if nul else answer.replace(b"\x00", b"X").replace(b"Content-Length: 999", b"Content-Lengtx: 999")


def answered_at_accept(answer, close):
    """A peer that answers as it accepts and then ends its side: shutdown
    (a FIN; the request is read and the connection closed after it), or
    close (a FIN, and the request that follows gets a reset)."""
    def serve(conn):
        conn.send(answer)
        if close:
            conn.sock.close()
            return
        conn.sock.shutdown(socket.SHUT_WR)
        conn.read_request()
        conn.wait_closed()
    return serve


BUSY = reply(b"busy", b"HTTP/1.1 503 Service Unavailable", b"Content-Type: text/plain\r\n")


def after_request(answer):
    """A peer that reads the request, answers and closes."""
    def serve(conn):
        if conn.read_request():
            conn.send(answer)
            conn.sock.close()
    return serve


# The calls of one road, one at a time, in a child with the fault shim
# loaded: `runs` of them, or fewer once `failing` had a send fail (0: all).
# Prints each call's outcome ("result", or the error's type and status) with
# whether a send of an I/O thread failed during it, and how many looks at
# the kernel's counts the shim made move.
CHILD = textwrap.dedent("""
    import asyncio, ctypes, json, os, sys
    from test_heads_cut_short import CHILD_ROADS

    road, base, runs, failing = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    shim = ctypes.CDLL(os.environ["LD_PRELOAD"].split(":")[-1])  # after a sanitizer's runtime, if any
    shim.slow_io_count.restype = ctypes.c_ulong
    shim.slow_send_failed.restype = ctypes.c_ulong

    class At:
        def url(self, path="/", scheme="http"):
            return base + path

    async def main():
        make, call = CHILD_ROADS[road]
        client = make(At())
        seen = []
        for _ in range(runs):
            if failing and sum(wrote for _, _, wrote in seen) == failing:
                break
            failed = shim.slow_send_failed()
            try:
                await asyncio.wait_for(call(client), 30)
                outcome = ["result", None]
            except Exception as e:
                outcome = [type(e).__name__, getattr(e, "status", None)]
            seen.append(outcome + [shim.slow_send_failed() != failed])
        return seen

    seen = asyncio.run(main())
    print(json.dumps([seen, shim.slow_io_count(6)]), flush=True)  # 6: info_moved
    os._exit(0)
""")


def in_child(slow_send, cwd, road, serve, runs, *, failing=0, **knobs):  # noqa: F811
    """`runs` calls on `road` against the peer `serve` (with `failing`, at
    most `runs`, until that many had a send fail), from a child whose I/O
    threads run under the shim's `knobs` (SLOW_SEND_US=0 unless given): the
    outcome of each, [type name or "result", status, a send failed], and
    the number of looks the shim made move."""
    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        tests = os.path.dirname(os.path.abspath(__file__))
        package_root = os.path.dirname(os.path.dirname(core.__file__))
        env = {**{k: v for k, v in os.environ.items() if not k.startswith("SLOW_")},
               "PYTHONPATH": os.pathsep.join([package_root, tests, *sys.path]),
               "LD_PRELOAD": ":".join(filter(None, [os.environ.get("LD_PRELOAD"), slow_send])),
               "SLOW_SEND_US": "0", **{k: str(v) for k, v in knobs.items()}}
        out = subprocess.run([sys.executable, "-c", CHILD, road, raw.url(""), str(runs), str(failing)], env=env,
                             cwd=cwd, capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    seen, moved = json.loads(out.stdout)
    return seen, moved


ACCEPT_ROADS = ["admin-show", "admin-create", "kvstore-get", "rpc", "paid"]


@pytest.mark.parametrize("close", [False, True], ids=["fin", "fin-then-reset"])
@pytest.mark.parametrize("road", ACCEPT_ROADS)
async def test_a_head_cut_short_before_the_request_was_written_is_never_an_answer(road, close):
    # Whether the FIN is in before the request's write is a race here (the
    # SOCKS case below wins it every time).
    body = BODIES[road]
    for _ in range(5):
        got = await outcome(road, answered_at_accept(long_head_answer(body), close))
        assert got[0] == expected_error(road).__name__, got


@pytest.mark.parametrize("close", [False, True], ids=["fin", "fin-then-reset"])
@pytest.mark.parametrize("road", ACCEPT_ROADS)
async def test_an_answer_before_the_request_was_written_is_an_answer(road, close):
    # The same bytes with no NUL, and a short 503: each as when the server
    # reads the request first.
    long = long_head_answer(BODIES[road], nul=False)
    for answer in (long, BUSY):
        got = await outcome(road, answered_at_accept(answer, close))
        assert got == await outcome(road, after_request(answer))
        assert got[0] == "result" if answer is long else got[0] != "HttpError"


@pytest.mark.parametrize("road, route", [(road, "direct") for road in ACCEPT_ROADS] +
                         [(road, "socks5") for road in ("admin-show", "kvstore-get")])  # a head alone
async def test_an_answer_before_a_request_head_cut_in_its_write_is_an_answer(slow_send, tmp_path, road,  # noqa: F811
                                                                            route):
    # Every send of the I/O threads hands the kernel only part of its bytes,
    # 3 ms late, as a kernel short of memory may: the server's 503 and its
    # close are in before the request (through the SOCKS5 proxy, in the
    # segment of its reply), the head's first part draws a reset, and the
    # write of its rest fails. The 503 waits in the kernel, and is the
    # answer (as for a GET's head as for a POST's). Load may hold the
    # server's close back until the head is in whole; libcurl then reads the
    # 503 itself, and no send fails: such calls are judged too, and calls
    # are made until three had a send fail.
    if route == "direct" and curl.version_num() >= 0x080900:
        pytest.skip("from 8.9.0 libcurl reads and drops what came as it closes a connection whose request failed "
                    "in its first sends (the first, and the next where that was cut), and directly the 503 may come "
                    "after the write (README, Connections); a later send's failure is tried below")
    due = list(await outcome(road, after_request(BUSY)))
    knobs = {"SLOW_SHORT_SENDS": 1, "SLOW_SEND_US": 3000}
    if route == "direct":
        seen, _ = in_child(slow_send, tmp_path, road, answered_at_accept(BUSY, True), 30, failing=3, **knobs)
    else:
        with RawServer(socks5_answering_in_one_segment(BUSY, close=True), timeout=PEER_TIMEOUT) as proxy:
            seen, _ = in_child(slow_send, tmp_path, road, lambda conn: None, 30, failing=3, **knobs,
                               ALL_PROXY=f"socks5://127.0.0.1:{proxy.port}")
    assert sum(wrote for _, _, wrote in seen) == 3, seen
    assert [outcome[:2] for outcome in seen] == [due] * len(seen)


def queued(sock):
    """The bytes waiting unread on `sock`."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0" * 4))[0]


def answer_after_two_sends(answer, quiet=0.005):
    """A peer that reads nothing: once two of the client's sends are in (each
    a growth of its queue that then holds still for `quiet` seconds), it
    sends `answer` and closes with the request unread, which resets the
    connection. The client waits 20 ms before each send (the shim): the
    answer and the reset come while it waits for its third."""
    def serve(conn):
        have = 0
        for _ in range(2):
            deadline = time.monotonic() + PEER_TIMEOUT
            while queued(conn.sock) == have:
                if time.monotonic() > deadline:
                    return
                time.sleep(0.0002)
            while True:
                have = queued(conn.sock)
                time.sleep(quiet)
                if queued(conn.sock) == have:
                    break
        conn.send(answer)
        conn.sock.close()
    return serve


@pytest.mark.parametrize("road", ["admin-show", "kvstore-get", "kvstore-unit"])
async def test_an_early_answer_to_a_head_whose_later_send_failed_is_an_answer(slow_send, tmp_path,  # noqa: F811
                                                                             road):
    # Every send is cut short, so the head's write takes many sends; the
    # server's 503 comes after the request began (nothing of it is in at the
    # write) and a later send fails on the reset. libcurl closes the
    # connection unread on such a failure (from 8.9.0 it reads and drops
    # only where its first sends failed): the 503 waits whole in the kernel,
    # and libcurl took nothing of the connection it opened for the request.
    due = [list(await outcome(road, after_request(BUSY)))] * 2
    seen, _ = in_child(slow_send, tmp_path, f"{road}-long-head", answer_after_two_sends(BUSY), 2,
                       SLOW_SHORT_SENDS=1, SLOW_SEND_US=20000)
    assert [outcome[:2] for outcome in seen] == due, seen
    assert any(wrote for _, _, wrote in seen), seen


@pytest.mark.parametrize("case", list(DROPPED_BYTE))
def test_a_byte_dropped_before_a_reset_is_never_an_answer_under_slow_receives(slow_send, tmp_path,  # noqa: F811
                                                                              case):
    # Each receive of the I/O threads waits 2 ms: the reset is in before
    # libcurl reads the bytes sent ahead of it, and the judgement finds the
    # connection closed and read to its end.
    assert calls_under_slow_receives(then_reset(DROPPED_BYTE[case](BODIES["rpc"])), slow_send, tmp_path,
                                     20) == ["HttpError"] * 20


def socks5_answering_in_one_segment(answer, close=False):
    """A SOCKS5 proxy that reads the handshake, then sends its reply, an
    origin's `answer` and its FIN together (no origin behind it); with
    `close`, it then closes at once (a request that follows gets a reset)."""
    def serve(conn):
        _, methods = conn.read(2)
        conn.read(methods)
        conn.send(b"\x05\x00")
        _, _, _, kind = conn.read(4)
        conn.read({1: 4, 4: 16}.get(kind) or conn.read(1)[0])
        conn.read(2)
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        conn.send(b"\x05\x00\x00\x01" + bytes(4) + bytes(2) + answer)
        conn.sock.shutdown(socket.SHUT_WR)
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
        if close:
            conn.sock.close()
            return
        conn.wait_closed()
    return serve


@pytest.mark.parametrize("road", ["kvstore-get", "rpc"])
async def test_a_head_cut_short_behind_a_socks_reply_is_never_an_answer(road, monkeypatch):
    for name in ("NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy"):
        monkeypatch.delenv(name, raising=False)
    body = BODIES[road]
    for answer, want in ((long_head_answer(body), "HttpError"), (long_head_answer(body, nul=False), "result")):
        for _ in range(2):
            with RawServer(socks5_answering_in_one_segment(answer), timeout=PEER_TIMEOUT) as proxy:
                monkeypatch.setenv("ALL_PROXY", f"socks5://127.0.0.1:{proxy.port}")
                make, call = SERVICE_ROADS[road]
                origin = type("Origin", (), {"url": staticmethod(lambda path="/": f"http://127.0.0.1:9{path}")})
                try:
                    await bounded(call(make(origin)))
                    got = "result"
                except core.VelmoraError as e:
                    got = type(e).__name__
            assert got == want


def urgent(parts):
    """A peer that answers each request with `parts`: bytes, or ("urgent",
    byte) for one byte the peer marks urgent (TCP's out-of-band byte)."""
    answers = iter(parts)

    def serve(conn):
        while conn.read_request():
            for part in next(answers):
                if isinstance(part, tuple):
                    conn.sock.send(part[1], socket.MSG_OOB)
                else:
                    conn.send(part)
                time.sleep(0.02)
    return serve


@pytest.mark.parametrize("road", ["kvstore-get", "rpc"])
async def test_an_urgent_byte_is_read_where_the_server_put_it(road):
    # In a head, and in the body of an answer before another on the same
    # connection: the answers read as sent, byte for byte.
    body = BODIES[road]
    head = reply(body)[:-len(body)]
    at = head.index(b"json") + 3
    in_head = (head[:at], ("urgent", head[at:at + 1]), head[at + 1:], body)
    in_body = (head, body[:-1], ("urgent", body[-1:]))
    make, call = SERVICE_ROADS[road]
    with RawServer(urgent([in_body, in_head, in_body]), timeout=PEER_TIMEOUT) as server:
        client = make(server)
        for _ in range(3):
            result = await bounded(call(client))
            assert getattr(result, "value", result) == ("v" if road == "kvstore-get" else "0x1")
        assert server.connections == 1
