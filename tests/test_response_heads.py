"""Response heads read by HTTP/1.1's rules, whatever the libcurl underneath
lets through. A peer scripted byte by byte answers in one piece: a status
line that is not HTTP's, a head with a control byte or a line that is no
field, or a Content-Length that frames nothing, fails the call (HttpError;
PaymentIndeterminate once a paid request was written) and the connection
is closed, never kept. Heads that are valid but unusual still read, and a
status from 600 to 999 is an answer that reads as a 5xx does.

Every await is bounded and every peer read has a timeout."""
import asyncio
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmora_sdk._core as core
from fixtures import curl
from fixtures.raw import RawServer
from test_connection_hazards import PEER_TIMEOUT, ArgumentLane, bounded, rest
from test_kernel_bytes import slow_send  # noqa: F401  (the shim, built once)
from test_paid_never_written import SESSION, payer

BODIES = {
    "admin-show": b'{"id":"abc","name":"n","network":"base","url":"https://x/"}',
    "admin-create": b"{}",
    "kvstore-get": b'{"data":{"value":"v"}}',
    "rpc": b'{"jsonrpc":"2.0","id":1,"result":"0x1"}',
    "paid": b'{"jsonrpc":"2.0","id":1,"result":"0x1"}',
}

# road: (client maker, the call)
ROADS = {
    "admin-show": (lambda raw: rest("admin", raw, timeout_secs=5), lambda c: c.show_endpoint("abc")),
    "admin-create": (lambda raw: rest("admin", raw, timeout_secs=5), lambda c: c.create_tag("abc", "l")),
    "kvstore-get": (lambda raw: rest("kvstore", raw, timeout_secs=5), lambda c: c.get_set("k")),
    "rpc": (lambda raw: ArgumentLane(raw, timeout_secs=5), lambda c: c.call("m")),
    "paid": (lambda raw: payer(raw.url("/"), 5), lambda c: c.gateway_drawdown_call("m", SESSION, "base")),
}

FIELDS = b"Content-Type: application/json\r\n"


def reply(body, status=b"HTTP/1.1 200 OK", fields=FIELDS, length=None):
    """An answer: its status line, field lines, Content-Length (the body's
    own unless `length` gives the whole line, or b"" for none), body."""
    if length is None:
        length = b"Content-Length: %d\r\n" % len(body)
    return status + b"\r\n" + fields + length + b"\r\n" + body


# name: the answer to a road whose good body is `body`
MALFORMED = {
    # status lines
    "version-twice": lambda body: reply(body, b"HTTP/HTTP/1.1 200 OK"),
    "no-version": lambda body: reply(body, b"HTTP/ 200 OK"),
    "version-1.9": lambda body: reply(body, b"HTTP/1.9 200 OK"),
    "version-2-on-http1": lambda body: reply(body, b"HTTP/2 200 OK"),
    "lower-case-name": lambda body: reply(body, b"http/1.1 200 OK"),
    "two-spaces": lambda body: reply(body, b"HTTP/1.1  200 OK"),
    "four-digits": lambda body: reply(body, b"HTTP/1.1 2000 OK"),
    "status-1000": lambda body: reply(body, b"HTTP/1.1 1000 Odd"),
    "status-000-then-200": lambda body: b"HTTP/1.1 000 Zero\r\n\r\n" + reply(body),
    "status-099-then-200": lambda body: b"HTTP/1.1 099 Low\r\n\r\n" + reply(body),
    "switching-then-200": lambda body: b"HTTP/1.1 101 Switching Protocols\r\n\r\n" + reply(body),
    "nul-in-reason": lambda body: reply(body, b"HTTP/1.1 200 O\x00K"),
    # field lines
    "nul-in-value": lambda body: reply(body, fields=FIELDS + b"X-A: a\x00b\r\n"),
    "nul-line": lambda body: reply(body, fields=FIELDS + b"\x00\x00\x00\r\n"),
    "bare-cr-in-value": lambda body: reply(body, fields=FIELDS + b"X-A: a\rb\r\n"),
    "escape-in-value": lambda body: reply(body, fields=FIELDS + b"X-A: a\x1bb\r\n"),
    "no-colon": lambda body: reply(body, fields=FIELDS + b"garbage\r\n"),
    "space-before-colon": lambda body: reply(body, fields=FIELDS + b"X-A : b\r\n"),
    "status-line-inside": lambda body: reply(body, fields=FIELDS + b"HTTP/1.1 200 OK\r\n"),
    "folded-first-field": lambda body: reply(body, fields=b" folded\r\n" + FIELDS),
    # a head whose NUL line libcurl 7.88 would drop from the read, handing
    # over a bare line end as the end of the head
    "nul-line-then-body": lambda body: b"HTTP/1.1 200 OK\r\n\x00\x00\x00\n" + body,
    # Content-Length
    "length-plus": lambda body: reply(body, length=b"Content-Length: +%d\r\n" % len(body)),
    "length-minus": lambda body: reply(body, length=b"Content-Length: -%d\r\n" % len(body)),
    "length-trailing-word": lambda body: reply(body, length=b"Content-Length: %d x\r\n" % len(body)),
    "length-list-with-word": lambda body: reply(body, length=b"Content-Length: %d, x\r\n" % len(body)),
    "length-empty-item": lambda body: reply(body, length=b"Content-Length: %d,\r\n" % len(body)),
    "length-empty": lambda body: reply(body, length=b"Content-Length:\r\n"),
    "length-hex": lambda body: reply(body, length=b"Content-Length: 0x%x\r\n" % len(body)),
    "length-20-digits": lambda body: reply(body, length=b"Content-Length: 99999999999999999999\r\n"),
    "length-past-64-bits": lambda body: reply(body, length=b"Content-Length: 9223372036854775808\r\n"),
    "length-then-plus": lambda body: reply(
        body, length=b"Content-Length: %d\r\nContent-Length: +%d\r\n" % (len(body), len(body) + 4)),
    "length-then-zeros": lambda body: reply(
        body, length=b"Content-Length: %d\r\nContent-Length: 000000000000000000%d\r\n" % (len(body), len(body) + 4)),
}

# name: an answer that is valid, if unusual, and reads as the body
VALID = {
    "plain": lambda body: reply(body),
    "no-reason": lambda body: reply(body, b"HTTP/1.1 200"),
    "empty-reason": lambda body: reply(body, b"HTTP/1.1 200 "),
    "http-1.0": lambda body: reply(body, b"HTTP/1.0 200 OK"),
    "interim-100-and-103": lambda body: (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                                         + reply(body)),
    "tab-and-high-bytes": lambda body: reply(body, fields=FIELDS + b"X-A: a\tb \xc3\xa9\r\n"),
    "folded-value": lambda body: reply(body, fields=FIELDS + b"X-A: a\r\n  b\r\n"),
    "bare-line-feeds": lambda body: (b"HTTP/1.1 200 OK\nContent-Type: application/json\nContent-Length: %d\n\n%s"
                                     % (len(body), body)),
    "length-list-equal": lambda body: reply(body, length=b"Content-Length: %d, %d\r\n" % (len(body), len(body))),
    "length-twice-equal": lambda body: reply(
        body, length=b"Content-Length: %d\r\nContent-Length:  %d \t\r\n" % (len(body), len(body))),
    "length-leading-zeros": lambda body: reply(
        body, length=b"Content-Length: 0000000000000000000000%d\r\nContent-Length: %d\r\n" % (len(body), len(body))),
    "chunked-beside-length": lambda body: reply(
        b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body),
        length=b"Transfer-Encoding: chunked\r\nContent-Length: 999\r\n"),
}


def answering(answer, close=False):
    """A peer that reads one request, writes `answer` in one piece, and sets
    `closed` once the client has closed the connection; with `close`, it
    closes first (the end of a body framed by neither length nor chunks)."""
    closed = threading.Event()

    def serve(conn):
        if not conn.read_request():
            return
        conn.send(answer)
        if not close and conn.wait_closed():
            closed.set()

    return serve, closed


# Answers whose NUL line a libcurl before 8.5.0 throws away with the rest of
# its read: the head's end and body go with it. The peer then waits, and
# nothing outside libcurl tells the bytes it dropped from a line still
# arriving; the call ends at its timeout, never as an answer.
SWALLOWED = {"nul-line", "nul-line-then-body"}


def expected_error(road, case=None):
    if road == "paid":
        return core.PaymentIndeterminateError
    if case in SWALLOWED and curl.drops_after_nul_line():
        return core.TimeoutError
    return core.HttpError


@pytest.mark.parametrize("case", list(MALFORMED))
@pytest.mark.parametrize("road", list(ROADS))
async def test_a_malformed_head_is_never_an_answer(road, case):
    make, call = ROADS[road]
    serve, closed = answering(MALFORMED[case](BODIES[road]))
    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        with pytest.raises(core.VelmoraError) as info:
            await bounded(call(make(raw)))
        assert type(info.value) is expected_error(road, case), info.value
        # and the connection is closed, not kept for a later call
        assert await bounded(asyncio.to_thread(closed.wait, PEER_TIMEOUT))


@pytest.mark.parametrize("case", list(VALID))
@pytest.mark.parametrize("road", ["kvstore-get", "rpc", "paid"])
async def test_a_valid_head_still_reads(road, case):
    make, call = ROADS[road]
    serve, _ = answering(VALID[case](BODIES[road]))
    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        result = await bounded(call(make(raw)))
    assert (result.value if road == "kvstore-get" else result) == ("v" if road == "kvstore-get" else "0x1")


# road: what an answer with a status from 600 to 999 and the road's good body
# gives, as a 5xx would (RFC 9110 §15): ApiError with the status and the body,
# or the result where the road reads a JSON-RPC body whatever the status
# (the credit draw reads no body but a 2xx one).
PAST_599 = {
    "admin-show": core.ApiError,
    "admin-create": core.ApiError,
    "kvstore-get": core.ApiError,
    "rpc": "0x1",
    "paid": core.ApiError,
}


@pytest.mark.parametrize("status_line, status", [
    (b"HTTP/1.1 600 Odd", 600),
    (b"HTTP/1.1 700", 700),
    (b"HTTP/1.0 999 ", 999),
])
@pytest.mark.parametrize("road", list(ROADS))
async def test_a_status_past_599_is_an_answer(road, status_line, status):
    make, call = ROADS[road]
    body = BODIES[road]
    serve, _ = answering(reply(body, status_line))
    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        if PAST_599[road] is core.ApiError:
            with pytest.raises(core.VelmoraError) as info:
                await bounded(call(make(raw)))
            e = info.value
            assert type(e) is core.ApiError, e
            assert (e.status, e.body) == (status, body.decode())
            assert str(e) == f"API error (status {status} <unknown status code>): {body.decode()}"
        else:
            assert await bounded(call(make(raw))) == PAST_599[road]


@pytest.mark.parametrize("status", [204, 304])
async def test_a_body_less_status_ignores_its_lengths(status):
    # A 204's or a 304's Content-Length frames nothing: two that differ, or
    # one that is no number, do not fail the call (a 304 is an API error
    # all the same, with its status).
    head = (b"HTTP/1.1 %d X\r\nContent-Length: 5\r\nContent-Length: 7, x\r\n\r\n" % status)
    serve, _ = answering(head)
    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        client = rest("admin", raw, timeout_secs=5)
        if status == 204:
            await bounded(client.delete_tag("abc", "l"))
        else:
            with pytest.raises(core.ApiError) as info:
                await bounded(client.delete_tag("abc", "l"))
            assert info.value.status == 304


async def test_a_nul_line_split_from_its_line_end_is_never_an_answer():
    # The NUL line arrives in one read, its line end and a body in the
    # next: however the reads fall, no head ended.
    def serve(conn):
        conn.read_request()
        conn.send(b"HTTP/1.1 200 OK\r\n\x00\x00\x00")
        time.sleep(0.05)
        conn.send(b'\n{"jsonrpc":"2.0","id":1,"result":"NOHEAD"}')

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        for _ in range(3):
            with pytest.raises(core.HttpError) as info:
                await bounded(ArgumentLane(raw, timeout_secs=5).call("m"))
            assert type(info.value) is core.HttpError


# A NUL line that arrives after the first part of a head: back to back, a
# little apart, or far enough apart for libcurl to read each part alone.
@pytest.mark.parametrize("pause", [0, 0.00005, 0.002])
async def test_a_nul_line_after_the_first_part_of_a_head_is_never_an_answer(pause):
    with RawServer(nul_line_in_parts(pause), timeout=PEER_TIMEOUT) as raw:
        lane = ArgumentLane(raw, timeout_secs=5)
        for _ in range(30):
            with pytest.raises(core.HttpError) as info:
                await bounded(lane.call("m"))
            assert type(info.value) is core.HttpError


def nul_line_in_parts(pause):
    """A peer whose head has a NUL line, sent in three parts `pause` apart,
    then a body that ends with the connection."""
    def serve(conn):
        if not conn.read_request():
            return
        for part in (b"HTTP/1.1 200 OK\r\nX-A: b", b"\r\n\x00\x00\x00",
                     b'\n{"jsonrpc":"2.0","id":1,"result":"NOHEAD"}'):
            conn.send(part)
            if pause:
                time.sleep(pause)
    return serve


CHILD = textwrap.dedent("""
    import asyncio, json, sys
    import velmora_sdk._core as core

    url, runs = sys.argv[1], int(sys.argv[2])
    rpc = core.VelmoraSdk(core.SdkFullConfig(http=core.HttpConfig(timeout_secs=10))).rpc

    async def main():
        seen = []
        for _ in range(runs):
            try:
                await asyncio.wait_for(rpc.call("m", None, endpoint_url=url), 30)
                seen.append("result")
            except Exception as e:
                seen.append(type(e).__name__)
        return seen

    print(json.dumps(asyncio.run(main())), flush=True)
""")


def calls_under_slow_receives(serve, slow_send, cwd, runs):
    """The outcomes of `runs` JSON-RPC calls, one at a time, to a peer
    `serve` scripts, from a child whose I/O threads' receives each wait
    2 ms (the shim `slow_send`)."""
    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        package_root = os.path.dirname(os.path.dirname(core.__file__))
        env = {**os.environ, "PYTHONPATH": os.pathsep.join([package_root, *sys.path]),
               "LD_PRELOAD": ":".join(filter(None, [os.environ.get("LD_PRELOAD"), slow_send])),
               "SLOW_SEND_US": "0", "SLOW_RECV_US": "2000"}
        out = subprocess.run([sys.executable, "-c", CHILD, raw.url("/rpc"), str(runs)], env=env, cwd=cwd,
                             capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    return json.loads(out.stdout)


@pytest.mark.parametrize("pause", [0, 0.003])
def test_a_nul_line_after_the_first_part_of_a_head_is_never_an_answer_under_slow_receives(
        slow_send, tmp_path, pause):  # noqa: F811
    # Each receive of the I/O threads waits 2 ms: the parts gather in the
    # kernel between libcurl's reads, all of them or (3 ms apart) the NUL
    # line with the head's first part, after any look at the kernel's queue
    # made before libcurl's own read.
    assert calls_under_slow_receives(nul_line_in_parts(pause), slow_send, tmp_path, 30) == ["HttpError"] * 30


# Every service's road, for answers whose body holds a line end followed by
# a NUL in the read that carries the head.
SERVICE_ROADS = {
    "admin-show": (lambda raw: rest("admin", raw, timeout_secs=5), lambda c: c.show_endpoint("abc")),
    "admin-create": (lambda raw: rest("admin", raw, timeout_secs=5), lambda c: c.create_tag("abc", "l")),
    "kvstore-get": (lambda raw: rest("kvstore", raw, timeout_secs=5), lambda c: c.get_set("k")),
    "kvstore-unit": (lambda raw: rest("kvstore", raw, timeout_secs=5), lambda c: c.delete_set("k")),
    "streams-list": (lambda raw: rest("streams", raw, timeout_secs=5), lambda c: c.list_streams()),
    "webhooks-list": (lambda raw: rest("webhooks", raw, timeout_secs=5), lambda c: c.list_webhooks()),
    "sql-query": (lambda raw: rest("sql", raw, timeout_secs=5), lambda c: c.query("SELECT 1", "c")),
    "rpc": ROADS["rpc"],
    "paid": ROADS["paid"],
}

NUL_BODIES = {
    "error-page-500": reply(b"<html>\n\x00\x00\x00</html>\n", b"HTTP/1.1 500 Internal Server Error",
                            b"Content-Type: text/html\r\n"),
    "error-page-404": reply(b"<p>\n\x00</p>\n", b"HTTP/1.1 404 Not Found", b"Content-Type: text/html\r\n"),
    "error-page-400-chunked": reply(b"9\r\n<p>\n\x00</p>\r\n0\r\n\r\n", b"HTTP/1.1 400 Bad Request",
                                    b"Content-Type: text/html\r\n", b"Transfer-Encoding: chunked\r\n"),
    "binary-200": reply(b"\n\x00\x01\x02\n\x00\n", fields=b"Content-Type: application/octet-stream\r\n"),
    "binary-200-until-close": reply(b"\n\x00\x01\x02\n\x00\n", fields=b"Content-Type: application/octet-stream\r\n",
                                    length=b"Connection: close\r\n"),
}


async def outcome(road, answer):
    make, call = SERVICE_ROADS[road]
    serve, _ = answering(answer, close=b"Connection: close" in answer)
    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        try:
            await bounded(call(make(raw)))
        except core.VelmoraError as e:
            return type(e).__name__, getattr(e, "status", None)
        return "result", None


@pytest.mark.parametrize("case", list(NUL_BODIES))
@pytest.mark.parametrize("road", list(SERVICE_ROADS))
async def test_a_nul_in_a_body_read_with_its_head_is_the_bodys_own(road, case):
    # The outcome is the one the same answer gives with blanks in place of
    # the NULs: the server's error, a body that does not decode, a result;
    # never a failure of the transport (each answer is whole).
    answer = NUL_BODIES[case]
    got = await outcome(road, answer)
    assert got == await outcome(road, answer.replace(b"\x00", b" "))
    assert got[0] not in ("HttpError", "TimeoutError", "PaymentIndeterminateError")


@pytest.mark.parametrize("lengths", [b"Content-Length: 100\r\n", b"Content-Length: 2\r\nContent-Length: 3\r\n",
                                     b"Content-Length: 999, 999\r\n"])
@pytest.mark.parametrize("road", ["kvstore-get", "rpc"])
async def test_a_chunked_answer_that_gives_a_length_too_is_read_but_never_kept(road, lengths):
    # Both framings in one answer (RFC 9112 §6.1): the chunks frame the body,
    # and nothing after it on that connection is trusted.
    make, call = ROADS[road]
    body = BODIES[road]
    serve, closed = answering(reply(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body),
                                    length=b"Transfer-Encoding: chunked\r\n" + lengths))
    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        client = make(raw)  # alive: its pool would keep the connection
        try:
            result = await bounded(call(client))
            assert (result.value if road == "kvstore-get" else result) == ("v" if road == "kvstore-get" else "0x1")
        except core.HttpError:
            # Lengths that differ: a libcurl that refuses them itself (8.21)
            # fails the call.
            assert b"3" in lengths
        assert await bounded(asyncio.to_thread(closed.wait, PEER_TIMEOUT))
        del client


BODILESS_ROADS = {
    "kvstore-unit": SERVICE_ROADS["kvstore-unit"],
    "admin-delete": (lambda raw: rest("admin", raw, timeout_secs=5), lambda c: c.delete_tag("abc", "l")),
}


@pytest.mark.parametrize("road", list(BODILESS_ROADS))
async def test_bytes_after_a_head_without_a_body_leave_its_answer(road):
    # A 204 frames no body: what follows it in the same read is none of its
    # answer (libcurl throws it away), NULs and all.
    make, call = BODILESS_ROADS[road]
    serve, _ = answering(b"HTTP/1.1 204 No Content\r\n\r\n{\n\x00\x00}\r\n")
    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        assert await bounded(call(make(raw))) is None


@pytest.mark.parametrize("road", list(BODILESS_ROADS))
async def test_a_nul_line_in_a_head_without_a_body_is_never_an_answer(road):
    def serve(conn):
        if not conn.read_request():
            return
        conn.send(b"HTTP/1.1 204 No Content\r\nX-A: b\r\n\x00\x00\x00")
        time.sleep(0.05)
        conn.send(b"\r\n\r\n")
        conn.wait_closed()

    make, call = BODILESS_ROADS[road]
    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        with pytest.raises(core.HttpError) as info:
            await bounded(call(make(raw)))
        assert type(info.value) is core.HttpError


def kv(value):
    return b'{"data":{"value":"%s"}}' % value


# Answers one kept connection carries in turn (the call, the answer), valid
# all, then a head with a NUL line on the same connection.
ONE_CONNECTION = [
    ("get", reply(kv(b"plain"))),
    ("get", reply(b"%x\r\n%s\r\n0\r\n\r\n" % (len(kv(b"chunked")), kv(b"chunked")),
                  length=b"Transfer-Encoding: chunked\r\n")),
    ("delete", b"HTTP/1.1 204 No Content\r\n\r\n"),
    ("delete", reply(b'{"deleted":\n\x00true}')),  # status-first: drained
    ("get", reply(kv(b"a\\n\\u0000"))),
    ("get", (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-A: b\r\n\x00\x00\x00" % len(kv(b"dropped")),
             b"\r\n\r\n" + kv(b"dropped"))),
]


async def test_answers_on_a_kept_connection_are_counted_each_from_where_the_last_ended():
    answers = iter(ONE_CONNECTION)

    def serve(conn):
        while conn.read_request():
            parts = next(answers)[1]
            for part in parts if isinstance(parts, tuple) else (parts,):
                conn.send(part)
                time.sleep(0.05)

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        client = rest("kvstore", raw, timeout_secs=5)
        for kind, _ in ONE_CONNECTION[:-1]:
            result = await bounded(client.get_set("k") if kind == "get" else client.delete_set("k"))
            assert result is None if kind == "delete" else result.value in ("plain", "chunked", "a\n\x00")
        with pytest.raises(core.HttpError) as info:
            await bounded(client.get_set("k"))
        assert type(info.value) is core.HttpError
        assert raw.connections == 1
