"""A count of the bytes libcurl took that cannot be read yet is read again.

The kernel gives a connection's bytes received and bytes queued in two
calls; bytes that arrive between them make the figures disagree, which says
nothing of what libcurl took. A body written in small sends with Nagle off
keeps them disagreeing while it arrives. The judgement then waits for a
later moment (the body's next read, the connection's close, the transfer's
end), and only a count still missing at the last moment, or one that leaves
bytes unseen, refuses the head.

The fault shim (fixtures/slow_send.c, SLOW_INFO_MOVES=N) shows the SDK's
I/O threads a view of each connection in which the bytes libcurl has not
read yet arrive one by one between the looks at the kernel's counts,
whatever the timing: every figure the core reads agrees with the others and
with what libcurl's reads get. Bytes are out of libcurl's reads where an
answer is longer than one read (16 KiB), came before the request was
written, or runs past its end: the answers here are such. Valid answers stay
answers on every road; heads cut short stay no answer.

Every await is bounded and every peer read has a timeout."""
import fcntl
import os
import random
import socket
import struct
import termios
import time

import pytest

from fixtures import curl
from fixtures.preload import build_preload
from fixtures.raw import RawServer
from test_connection_hazards import PEER_TIMEOUT
from test_heads_cut_short import DROPPED_BYTE, in_child, socks5_answering_in_one_segment, then_reset
from test_kernel_bytes import slow_send  # noqa: F401  (the shim, built once)
from test_response_heads import BODIES, reply

BODIES = {**BODIES, "kvstore-unit": b'{"deleted":true}'}

def reads_counts(road):
    """Whether the core reads the kernel's counts on `road`: on a libcurl
    that drops head bytes (its heads are judged), and at the write of a
    request with a body; from 8.9.0, whose closing of a connection reads it
    first, a bodiless request's write only looks at the queue."""
    return curl.drops_after_nul_line() or road in ("rpc", "paid") or curl.version_num() < 0x080900


def moves_seen(road, at_accept):
    """Whether the shim's figures move on `road`, for answers longer than a
    read: where the core reads the counts while bytes libcurl has not read
    are in the kernel. On a libcurl that drops head bytes, at the judgements
    after a read; else only at the request's write, where an answer comes
    first if the server sent it as it accepted and its bytes beat the write
    (None: which comes first is the two threads' race)."""
    if curl.drops_after_nul_line():
        return True
    if not at_accept or not reads_counts(road):
        return False
    return None


def saying_close(answer):
    """`answer` with `Connection: close` among its fields: a server that
    closes the connection after an answer says so in it (RFC 9112, 9.6),
    and the client then writes no request on it. One that does not leaves
    the connection pooled, and the next call's request may be written on it
    just as the close arrives: the outcome would be which comes first."""
    line_end = answer.index(b"\r\n") + 2
    return answer[:line_end] + b"Connection: close\r\n" + answer[line_end:]


def answer_and_close(answer):
    """A peer that reads one request, answers it saying it closes, and
    closes: every call opens a connection of its own."""
    answer = saying_close(answer)

    def serve(conn):
        if conn.read_request():
            conn.send(answer)
    return serve


def answer_each(answer):
    """A peer that answers every request on its connection: calls after the
    first one find it kept."""
    def serve(conn):
        while conn.read_request():
            if not conn.send(answer):
                return
    return serve


def answer_at_accept(answer):
    """A peer that answers as it accepts, saying it closes, and ends its side
    (a FIN); then it reads the request and closes. The answer is on its way
    before the request is written: in the kernel at the write, unless the
    client's write comes first (either way the answer stands)."""
    answer = saying_close(answer)

    def serve(conn):
        conn.send(answer)
        conn.sock.shutdown(socket.SHUT_WR)
        conn.read_request()
    return serve


def note(body, size=20_000):
    """A JSON object `body` with a field of `size` bytes more."""
    return body[:-1] + b',"note":"' + b"n" * size + b'"}'


# Bodies longer than one of libcurl's reads (16 KiB): bytes it has not read
# are in the kernel when the core reads the counts after a read.
BIG = {
    "kvstore-get": b'{"data":{"value":"' + b"v" * 100_000 + b'"}}',
    "kvstore-unit": note(BODIES["kvstore-unit"], 50_000),  # answered at the head
    "rpc": b'{"jsonrpc":"2.0","id":1,"result":"0x' + b"1" * 100_000 + b'"}',
}
LONG = {**BIG, "admin-show": note(BODIES["admin-show"]), "paid": note(BODIES["paid"])}

PEERS = {
    "new-connections": answer_and_close,
    "kept-connection": answer_each,
    "answered-as-it-accepts": answer_at_accept,
}


# How many looks let a byte in (a reading makes up to nine looks at the
# bytes received, eight at the queue, before it leaves the count to a later
# moment): 8, the first reading that finds bytes arriving settles at its
# last look; 9, it does not: at the request's write where an answer sent as
# the server accepted is in by then (a connection libcurl opened for the
# request and read nothing from counts from 0), else at the first judgement (at the body's
# first read of a GET or a POST, at the head of the status-first DELETE),
# which is read again later; 18, the next reading neither; 27, the
# status-first road's body read too. The paid road is the credit draw (a
# failure there is PaymentIndeterminate).
MOMENTS = [(road, moves) for road in ("admin-show", "kvstore-get", "rpc", "paid") for moves in (8, 9, 18)] + \
          [("kvstore-unit", moves) for moves in (8, 9, 18, 27)]


@pytest.mark.parametrize("peer", list(PEERS))
@pytest.mark.parametrize("road, moves", MOMENTS)
def test_a_valid_answer_read_while_the_figures_move_is_an_answer(slow_send, tmp_path, road, moves,  # noqa: F811
                                                                peer):
    seen, moved = in_child(slow_send, tmp_path, road, PEERS[peer](reply(LONG[road])), 3, SLOW_INFO_MOVES=moves)
    assert [outcome[0] for outcome in seen] == ["result"] * 3
    assert moves_seen(road, peer == "answered-as-it-accepts") in (None, moved > 0)


def past_its_end(answer, extra=4096):
    """A peer that answers each request with `answer` and `extra` bytes more
    than its length says (a body that runs past its end), saying it closes,
    then closes."""
    return answer_and_close(answer + b"x" * extra)


@pytest.fixture(scope="session")
def read_at_end(tmp_path_factory):
    """The preload that holds the I/O threads' reads until the peer has sent
    all (fixtures/read_at_end.c), built once."""
    return build_preload(tmp_path_factory, "read_at_end", "-ldl", "-lpthread")


def read_at_its_end(slow_send, read_at_end, cwd, road, serve, runs, **knobs):  # noqa: F811
    """in_child, with every read of the child's I/O threads held until the
    peer has ended its side (its FIN or a reset is in): what the peer sent
    is all in the kernel at every reading, whatever the timing of the two
    sides. The answers must fit in a receive buffer nobody reads (HELD)."""
    report = cwd / "held"
    preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), read_at_end, slow_send]))
    out = in_child(slow_send, cwd, road, serve, runs, LD_PRELOAD=preload, READ_AT_END_REPORT=report, **knobs)
    assert report.read_text().count(" held") == 1  # the child's reads were held
    return out


# Answers longer than one of libcurl's reads that, with 4 KB more, fit whole
# in a receive buffer nobody reads yet (the kernel's default takes some
# 64 KB before it stops the sender).
HELD = {
    "kvstore-get": b'{"data":{"value":"' + b"v" * 30_000 + b'"}}',
    "rpc": b'{"jsonrpc":"2.0","id":1,"result":"0x' + b"1" * 30_000 + b'"}',
    "kvstore-unit": note(BODIES["kvstore-unit"], 30_000),  # answered at the head
}


@pytest.mark.parametrize("road", ["rpc", "kvstore-unit"])
def test_a_count_still_moving_at_the_last_moment_leaves_no_answer(slow_send, read_at_end, tmp_path,  # noqa: F811
                                                                  road):
    # The bytes past the answer's length, which libcurl never reads, keep
    # the figures moving through every reading to the transfer's end: no
    # moment tells, and on a libcurl that drops head bytes the head is no
    # answer. They must be in the kernel at every reading, which a peer that
    # sends as the client reads cannot promise (a reader that drains the
    # kernel before the peer sends the rest finds a count that settles, and
    # rightly answers): the client reads nothing until the peer has sent all
    # and closed.
    seen, moved = read_at_its_end(slow_send, read_at_end, tmp_path, road, past_its_end(reply(HELD[road])), 2,
                                  SLOW_INFO_MOVES=1_000_000)
    assert (moved > 0) == moves_seen(road, False)
    assert [outcome[0] for outcome in seen] == (["HttpError"] * 2 if curl.drops_after_nul_line() else ["result"] * 2)


@pytest.mark.parametrize("moves", [8, 9])
def test_through_a_socks_proxy_the_count_at_the_write_must_settle(slow_send, tmp_path, moves):  # noqa: F811
    # libcurl read the proxy's reply off the connection before the request,
    # and the answer came with the reply: a reading at the write that does
    # not settle leaves no count to start from, and on a libcurl that drops
    # head bytes the head is no answer. The answer is in the kernel at the
    # write every time (no race, unlike a direct answer as the server
    # accepts): the figures move wherever the core reads the counts there.
    due = "HttpError" if moves == 9 and curl.drops_after_nul_line() else "result"
    answer = saying_close(reply(BODIES["kvstore-get"]))
    with RawServer(socks5_answering_in_one_segment(answer), timeout=PEER_TIMEOUT) as proxy:
        seen, moved = in_child(slow_send, tmp_path, "kvstore-get", lambda conn: None, 2, SLOW_INFO_MOVES=moves,
                               ALL_PROXY=f"socks5://127.0.0.1:{proxy.port}")
    assert (moved > 0) == reads_counts("kvstore-get")
    assert [outcome[0] for outcome in seen] == [due] * 2


@pytest.mark.parametrize("moves", [8, 9, 18])
@pytest.mark.parametrize("case", list(DROPPED_BYTE))
def test_a_head_cut_short_stays_no_answer_while_the_figures_move(slow_send, tmp_path, case, moves):  # noqa: F811
    # The body is longer than a read: its rest arrives through the readings
    # after the head, and the count leaves the dropped byte unseen.
    seen, moved = in_child(slow_send, tmp_path, "rpc", then_reset(DROPPED_BYTE[case](LONG["rpc"])), 3,
                           SLOW_INFO_MOVES=moves)
    assert [outcome[0] for outcome in seen] == ["HttpError"] * 3
    if curl.drops_after_nul_line():  # judged after a read (a later libcurl refuses a NUL line itself)
        assert moved > 0


def not_found(size=20_000):
    return reply(b"<p>" + b"n" * size + b"</p>\n", b"HTTP/1.1 404 Not Found", b"Content-Type: text/html\r\n")


def unacknowledged(sock):
    """The bytes written on `sock` that its peer's kernel has not
    acknowledged yet (SIOCOUTQ)."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def whole_then_reset(answer):
    """A peer that reads one request, sends `answer`, waits until the
    client's kernel has all of it (acknowledged every byte), then resets the
    connection (no FIN). A reset sent sooner throws away what the kernel had
    not sent yet: where the client's receive window is short of the answer,
    the client gets a cut answer, rightly no answer."""
    def serve(conn):
        if not conn.read_request() or not conn.send(answer):
            return
        deadline = time.monotonic() + PEER_TIMEOUT
        while unacknowledged(conn.sock) > 0 and time.monotonic() < deadline:
            time.sleep(0.001)
        conn.reset()
    return serve


# name: (the answer, saying the server closes, then a reset; each call's
# outcome, as without the shim)
THEN_A_RESET = {
    "ok": (lambda road: reply(HELD[road]), lambda road: ["result", None]),
    "not-found": (lambda road: not_found(), lambda road: ["ApiError", 404]),
}


@pytest.mark.parametrize("moves", [1, 9, 18])
@pytest.mark.parametrize("answer", list(THEN_A_RESET))
@pytest.mark.parametrize("road", ["kvstore-get", "rpc"])
def test_a_whole_answer_then_a_reset_stays_an_answer_while_the_figures_move(slow_send, read_at_end,  # noqa: F811
                                                                          tmp_path, road, answer, moves):
    # After the reset, whether a FIN came first is told by the kernel's hint
    # of what is left to read (TCP_INQ), which must agree with the queue the
    # view shows. Every byte of the answer, then the reset, is in the
    # client's kernel before its first read: each reading comes after the
    # reset, whatever the timing (and only an answer all in can be whole).
    make, due = THEN_A_RESET[answer]
    serve = whole_then_reset(saying_close(make(road)))
    seen, moved = read_at_its_end(slow_send, read_at_end, tmp_path, road, serve, 3, SLOW_INFO_MOVES=moves)
    assert [outcome[:2] for outcome in seen] == [due(road)] * 3
    assert (moved > 0) == moves_seen(road, False)


# ---------------------------------------------------------------------------
# A real server that writes its body in small sends


def streamed(answer, piece, at_accept=False):
    """A peer that answers in sends of `piece` bytes (or, for a range, of
    sizes drawn from it, the same draws on every connection) with Nagle off,
    saying it closes, then closes; `at_accept`: as it accepts, before it
    reads the request."""
    answer = saying_close(answer)
    lo, hi = piece if isinstance(piece, tuple) else (piece, piece)

    def serve(conn):
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if not at_accept and not conn.read_request():
            return
        sizes = random.Random(len(answer))
        i = 0
        while i < len(answer):
            n = sizes.randint(lo, hi)
            if not conn.send(answer[i:i + n]):
                return
            i += n
        if at_accept:
            conn.sock.shutdown(socket.SHUT_WR)
            conn.read_request()
    return serve


@pytest.mark.parametrize("piece", [16, 64, 1024])
@pytest.mark.parametrize("road", list(BIG))
def test_a_body_streamed_in_small_sends_is_answered(slow_send, tmp_path, road, piece):  # noqa: F811
    """A 100 KB body (50 KB on the road answered at the head) in sends of
    16 to 1,024 bytes, a connection per call,
    in a child whose every look at the kernel's counts passes through the
    shim (a few system calls more between them). d380d59 refused 1 to 5 of
    these 20 calls on five of the six (every refusal at the body's first
    read), and 5 to 24 of 400 to 600 in a process of its own; 3b36877
    none."""
    seen, _ = in_child(slow_send, tmp_path, road, streamed(reply(BIG[road]), piece), 20, SLOW_INFO_MOVES=0)
    assert [outcome[0] for outcome in seen] == ["result"] * 20


def test_an_answer_streamed_as_the_server_accepts_is_answered(slow_send, tmp_path):  # noqa: F811
    """Streamed before the request is written, so that the reading at the
    write finds bytes arriving: d380d59 refused 4 of 200 in a process of its
    own."""
    seen, _ = in_child(slow_send, tmp_path, "kvstore-get", streamed(reply(BIG["kvstore-get"]), 64, at_accept=True),
                       20, SLOW_INFO_MOVES=0)
    assert [outcome[0] for outcome in seen] == ["result"] * 20


def payment_required(size=100_000):
    return reply(b'{"x402Version":2,"accepts":[],"note":"' + b"n" * size + b'"}', b"HTTP/1.1 402 Payment Required")


# name: (road, the answer, the sizes of its sends, each call's outcome)
SMALL_SENDS = {
    "rpc-in-16-byte-sends": ("rpc", reply(BIG["rpc"]), 16, ["result", None]),
    "paid-result": ("paid", reply(note(BODIES["paid"], 100_000)), (1, 1024), ["result", None]),
    "paid-402": ("paid", payment_required(), (1, 1024), ["ApiError", 402]),
}


@pytest.mark.parametrize("moves", [9, 18, 36, 70])
@pytest.mark.parametrize("case", list(SMALL_SENDS))
def test_an_answer_in_small_sends_read_while_the_figures_move_is_an_answer(slow_send, tmp_path, case,  # noqa: F811
                                                                           moves):
    """Some 100 KB sent a few bytes at a time on a connection per call: the
    figures move at the readings after the body's first reads, while more
    bytes keep arriving. Against ae514b7's shim, whose view let in bytes
    that arrived within its own look (figures no kernel gives:
    tests/test_fixtures.py -k kernels_order), 7.88.1 refused some of the 20
    calls in 9, then 8, of these 12 rows (HttpError; PaymentIndeterminate
    for the paid result)."""
    road, answer, piece, due = SMALL_SENDS[case]
    seen, moved = in_child(slow_send, tmp_path, road, streamed(answer, piece), 20, SLOW_INFO_MOVES=moves)
    assert [outcome[:2] for outcome in seen] == [due] * 20
    assert (moved > 0) == moves_seen(road, False)
