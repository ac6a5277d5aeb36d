"""An answer is delivered only when its own framing says it is whole, on
every libcurl the module loads, whatever libcurl reports for it. A chunked
body is whole once its last chunk and the blank line after it were read; one
cut anywhere before that (inside a chunk, between chunks, in the last
chunk's size line, after it) by a FIN or a reset fails the call with
HttpError, and with PaymentIndeterminateError on a paid road, even where the
head also gives a Content-Length (RFC 9112 forbids both; a broken proxy
sends them, and some libcurl releases then end the cut transfer as a
complete one). A body framed by its length is whole at that length, one
framed by nothing at a clean close. A peer scripted byte by byte plays
each service; the whole answers are the controls."""
import socket
import time

import pytest

import velmora_sdk._core as core
from fixtures import curl
from fixtures.raw import RawServer
from test_connection_hazards import PEER_TIMEOUT, ArgumentLane, bounded, rest
from test_paid_never_written import CHALLENGE, SESSION, payer

RPC_BODY = b'{"jsonrpc":"2.0","id":1,"result":"0x1"}'


class Road:
    """A call and the answer its server gives: `status` and `body`; `free`
    requests before the one that gets it are answered with a 402 challenge
    (the x402 re-send); `whole(result)` checks what a whole answer gives."""

    def __init__(self, call, status, body, whole, free=0, paid=False):
        self.call, self.status, self.body, self.whole = call, status, body, whole
        self.free, self.paid = free, paid

    def cut_error(self):
        return core.PaymentIndeterminateError if self.paid else core.HttpError


def api_error_with(status, body):
    def check(outcome):
        assert isinstance(outcome, core.ApiError), outcome
        assert (outcome.status, outcome.body) == (status, body.decode())
    return check


def equals(value):
    def check(outcome):
        assert outcome == value, outcome
    return check


ROADS = {
    "admin-404": Road(lambda raw: rest("admin", raw, timeout_secs=5).show_endpoint("abc"),
                      b"404 Not Found", b'{"error":"no such endpoint"}',
                      api_error_with(404, b'{"error":"no such endpoint"}')),
    "kvstore-get": Road(lambda raw: rest("kvstore", raw, timeout_secs=5).get_set("k"),
                        b"200 OK", b'{"data":{"value":"abcdefghij"}}', lambda r: equals("abcdefghij")(r.value)),
    "rpc": Road(lambda raw: ArgumentLane(raw, timeout_secs=5).call("m"), b"200 OK", RPC_BODY, equals("0x1")),
    "gateway-credits": Road(lambda raw: payer(raw.url("/"), 5).gateway_credits(SESSION), b"200 OK",
                            b'{"accountId":"acct","credits":12345}',
                            equals({"account_id": "acct", "credits": 12345})),
    "x402-paid": Road(lambda raw: payer(raw.url("/"), 5).call("eth_blockNumber", network="base-sepolia"),
                      b"200 OK", RPC_BODY, equals("0x1"), free=1, paid=True),
    "drawdown-paid": Road(lambda raw: payer(raw.url("/"), 5).gateway_drawdown_call("m", SESSION, "base"),
                          b"200 OK", RPC_BODY, equals("0x1"), paid=True),
}

# The framing fields of a head that says both.
BOTH = {
    "chunked-then-length-0": b"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n",
    "length-0-then-chunked": b"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n",
    "chunked-length-1": b"Transfer-Encoding: chunked\r\nContent-Length: 1\r\n",
    "chunked-length-0-twice": b"Transfer-Encoding: chunked\r\nContent-Length: 0\r\nContent-Length: 0\r\n",
    "chunked-alone": b"Transfer-Encoding: chunked\r\n",
}


def chunks(body):
    """`body` in two chunks and the last chunk, as the pieces a cut can
    fall between."""
    first, second = body[:10], body[10:]
    return [b"%x\r\n" % len(first), first, b"\r\n", b"%x\r\n" % len(second), second, b"\r\n", b"0\r", b"\n", b"\r\n"]


# Where a chunked body is cut: how many of its pieces go out, then how many
# bytes of the next one.
CUTS = {
    "inside-a-chunk": (1, 5),       # the size line and 5 bytes of the first chunk
    "between-chunks": (3, 0),       # the first chunk whole, the second not begun
    "in-the-last-size-line": (7, 0),  # ... "0\r"
    "after-the-last-size-line": (8, 0),  # ... "0\r\n", no blank line
}


def answer_of(road, fields, body):
    return b"HTTP/1.1 %s\r\nContent-Type: application/json\r\n%s\r\n%s" % (road.status, fields, body)


def peer(road, answer, end, bytewise, tls=None):
    """Reads each request; the first `road.free` get the challenge, the next
    one `answer`, sent in one piece, a byte a send (`bytewise` True), or
    with its last two bytes in a later send ("end-later"), then the
    connection ends as `end` says: "fin", "reset", "close-notify" (TLS's,
    then the FIN) or "open" (held until the client closes it). With `tls`,
    over TLS."""
    seen = []

    def serve(conn):
        if tls is not None:
            conn.start_tls(tls)
        if not conn.read_request():
            return
        seen.append(1)
        if len(seen) <= road.free:
            conn.send(CHALLENGE)
            return
        if bytewise == "end-later":
            conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.send(answer[:-2])
            time.sleep(0.05)
            conn.send(answer[-2:])
        elif bytewise:
            conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            head_end = answer.index(b"\r\n\r\n") + 4
            conn.send(answer[:head_end])
            for i in range(head_end, len(answer)):
                time.sleep(0.001)
                conn.send(answer[i:i + 1])
        else:
            conn.send(answer)
        if end == "reset":
            time.sleep(0.05)  # the bytes are in before the reset
            conn.reset()
        elif end == "close-notify":
            conn.close_notify()
        elif end == "open":
            conn.wait_closed()

    return serve


async def outcome_of(road, serve):
    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        try:
            return await bounded(road.call(raw))
        except core.VelmoraError as e:
            return e


@pytest.mark.parametrize("bytewise", [False, True], ids=["one-send", "byte-a-send"])
@pytest.mark.parametrize("end", ["fin", "reset"])
@pytest.mark.parametrize("cut", list(CUTS))
@pytest.mark.parametrize("fields", list(BOTH))
@pytest.mark.parametrize("road_name", list(ROADS))
async def test_a_chunked_answer_cut_before_its_end_is_no_answer(road_name, fields, cut, end, bytewise):
    road = ROADS[road_name]
    pieces, inside = CUTS[cut]
    sent = chunks(road.body)[:pieces]
    if inside:
        sent.append(chunks(road.body)[pieces][:inside])
    answer = answer_of(road, BOTH[fields], b"".join(sent))
    outcome = await outcome_of(road, peer(road, answer, end, bytewise))
    assert type(outcome) is road.cut_error(), outcome
    assert "sess-secret" not in str(outcome)


@pytest.mark.parametrize("bytewise", [False, True], ids=["one-send", "byte-a-send"])
@pytest.mark.parametrize("fields", list(BOTH))
@pytest.mark.parametrize("road_name", list(ROADS))
async def test_a_whole_chunked_answer_is_the_answer(road_name, fields, bytewise):
    road = ROADS[road_name]
    answer = answer_of(road, BOTH[fields], b"".join(chunks(road.body)))
    outcome = await outcome_of(road, peer(road, answer, "fin", bytewise))
    if bytewise and b"Content-Length: 0" in BOTH[fields] and curl.stops_after_a_zero_length_head():
        # That libcurl reads nothing after the read that held the head: the
        # answer is whole only where its chunks came in that read too (a
        # client held back by load may find them all there), and cut
        # otherwise; never an answer with its chunks left out.
        if type(outcome) is not road.cut_error():
            road.whole(outcome)
    else:
        road.whole(outcome)


# Answers framed otherwise: (fields, body sent, how the peer ends, whole?)
OTHER_FRAMINGS = {
    "length-cut-fin": (b"Content-Length: %d\r\n", lambda b: b[:-3], "fin", False),
    "length-cut-reset": (b"Content-Length: %d\r\n", lambda b: b[:-3], "reset", False),
    "length-whole": (b"Content-Length: %d\r\n", lambda b: b, "fin", True),
    "close-delimited-fin": (b"Connection: close\r\n", lambda b: b, "fin", True),
    "close-delimited-reset": (b"Connection: close\r\n", lambda b: b, "reset", False),
    # a coding the client never asked for frames nothing it can read
    "gzip-coding": (b"Transfer-Encoding: gzip\r\nContent-Length: %d\r\n", lambda b: b, "fin", False),
    "gzip-then-chunked": (b"Transfer-Encoding: gzip, chunked\r\n", lambda b: b"".join(chunks(b)), "fin", False),
    # chunked named twice is the one coding
    "chunked-twice": (b"Transfer-Encoding: chunked, chunked\r\n", lambda b: b"".join(chunks(b)), "fin", True),
}


@pytest.mark.parametrize("framing", list(OTHER_FRAMINGS))
@pytest.mark.parametrize("road_name", list(ROADS))
async def test_an_answer_framed_by_its_length_or_its_close(road_name, framing):
    road = ROADS[road_name]
    fields, body, end, whole = OTHER_FRAMINGS[framing]
    if b"%d" in fields:
        fields = fields % len(road.body)
    answer = answer_of(road, fields, body(road.body))
    outcome = await outcome_of(road, peer(road, answer, end, bytewise=False))
    if whole:
        road.whole(outcome)
    else:
        assert type(outcome) is road.cut_error(), outcome


@pytest.mark.parametrize("whole", [False, True], ids=["cut-inside-a-chunk", "whole"])
@pytest.mark.parametrize("fields", ["chunked-then-length-0", "chunked-alone"])
async def test_over_tls_the_chunks_decide_too(tls, fields, whole):
    admin = ROADS["admin-404"]

    def call(raw):
        config = core.AdminConfig(base_url=raw.url("/admin/", scheme="https"))
        return core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=config, http=core.HttpConfig(timeout_secs=5))
                               ).admin.show_endpoint("abc")

    road = Road(call, admin.status, admin.body, admin.whole)
    sent = chunks(road.body) if whole else chunks(road.body)[:1] + [chunks(road.body)[1][:5]]
    outcome = await outcome_of(road, peer(road, answer_of(road, BOTH[fields], b"".join(sent)), "fin", False, tls))
    if whole:
        road.whole(outcome)
    else:
        assert type(outcome) is road.cut_error(), outcome


# A head whose framing field is folded (obs-fold) onto a second line: libcurl
# before 8.18 reads the field without it, so the head frames nothing both
# sides agree on, and it is malformed at once; from 8.18 libcurl joins the
# lines before anyone sees them, and the answer is read whole. The peer
# keeps the connection open, so a client that waits for its close would
# wait for its timeout. A fold elsewhere in the head is no framing and is
# read.
FOLDED = {
    "transfer-encoding": (b"Transfer-Encoding:\r\n chunked\r\n", lambda b: b"".join(chunks(b)), False),
    "content-length": (b"Content-Length:\r\n %d\r\n", lambda b: b, False),
    "another-field": (b"X-Note: a\r\n b\r\nContent-Length: %d\r\n", lambda b: b, True),
}


@pytest.mark.parametrize("folded", list(FOLDED))
@pytest.mark.parametrize("road_name", ["admin-404", "rpc", "x402-paid"])
async def test_a_folded_framing_field_makes_the_head_malformed(road_name, folded):
    road = ROADS[road_name]
    fields, body, whole = FOLDED[folded]
    if b"%d" in fields:
        fields = fields % len(road.body)
    answer = answer_of(road, fields, body(road.body))
    seen = []

    def serve(conn):
        while conn.read_request():
            seen.append(1)
            conn.send(CHALLENGE if len(seen) <= road.free else answer)
        # held open until the client goes

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        try:
            outcome = await bounded(road.call(raw))
        except core.VelmoraError as e:
            outcome = e
    if whole or curl.unfolds_heads():
        road.whole(outcome)
    else:
        # a TimeoutError (an HttpError too) would be the wait for a close
        assert type(outcome) is (core.PaymentIndeterminateError if road.paid else core.HttpError), outcome


@pytest.mark.parametrize("version", [b"HTTP/1.0", b"HTTP/1.1"])
async def test_an_http10_answer_that_names_a_transfer_coding_never_keeps_its_connection(version):
    # HTTP/1.0 has no transfer codings (RFC 9112 §6.1): the connection is
    # closed after such an answer, even where the server offers to keep it.
    body = b'{"data":{"value":"abcdefghij"}}'
    answer = b"%s 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n%s" % (
        version, b"".join(chunks(body)))

    def serve(conn):
        while conn.read_request() and conn.send(answer):
            pass

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        kv = rest("kvstore", raw, timeout_secs=5)
        for _ in range(3):
            assert (await bounded(kv.get_set("k"))).value == "abcdefghij"
        assert raw.connections == (3 if version == b"HTTP/1.0" else 1)


# Trailer lines: (the line, whether every libcurl takes it). One some libcurl
# refuses fails the call however the bytes arrive: with the body's end in the
# same read, or in a later one. A folded line (one that begins with a blank,
# continuing the line before it) is refused whatever the head before it:
# 8.21.0 refuses one without a colon after a head whose only field is
# Transfer-Encoding, and takes it after more fields.
TRAILERS = {
    "longest": (b"T:" + b"v" * 4091, True),
    "too-long": (b"T:" + b"v" * 4092, False),
    "no-colon": (b"no colon", False),
    "nul": (b"T: a\0b", False),
    "bare-cr": (b"T: a\rb", False),
    "folded": (b"T: a\r\n b", False),
    "folded-with-a-colon": (b"T: a\r\n\tb: c", False),
    "folded-first": (b" T: a", False),
}

# The fields of the head before the chunks: Transfer-Encoding alone, or
# with others.
TRAILER_HEADS = {
    "only-transfer-encoding": b"Transfer-Encoding: chunked\r\n",
    "more-fields": b"Content-Type: application/json\r\nX-Note: a\r\nTransfer-Encoding: chunked\r\n",
}


@pytest.mark.parametrize("split", [False, True], ids=["one-send", "end-sent-later"])
@pytest.mark.parametrize("head", list(TRAILER_HEADS))
@pytest.mark.parametrize("trailer", list(TRAILERS))
@pytest.mark.parametrize("road_name", ["admin-404", "x402-paid"])
async def test_a_trailer_line_is_judged_alike_however_it_arrives(road_name, trailer, head, split):
    road = ROADS[road_name]
    line, whole = TRAILERS[trailer]
    answer = b"HTTP/1.1 %s\r\n%s\r\n%s" % (road.status, TRAILER_HEADS[head],
                                             b"".join(chunks(road.body)[:-1]) + line + b"\r\n\r\n")
    outcome = await outcome_of(road, peer(road, answer, "open", "end-later" if split else False))
    if whole:
        road.whole(outcome)
    else:
        assert type(outcome) is road.cut_error(), outcome
