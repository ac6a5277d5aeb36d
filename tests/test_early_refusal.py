"""A node that refuses a request before reading all of it: it answers in
full, ends its side (FIN) and then resets the connection, as a node does
that closes with the request's body still unread. The client's write of the
body fails; the answer sits whole in the kernel, and the call ends with the
node's refusal (here a JSON-RPC error), never as a request that "may have
been carried out". With the I/O threads' sends slowed by a preloaded shim
(fixtures/slow_send.c), the reset arrives while the body is still being
written, unless load holds the peer back (the calls are made until enough
of them had their write fail); without it, whichever comes first.

A peer that resets without a FIN, after a first byte libcurl may have kept
for itself and a forged answer, is the other side of the same proof: see
test_kernel_bytes.py. And an early answer whose head is malformed is no
answer when read from the kernel either: the same reader judges it.

Every await is bounded and every peer read has a timeout."""
import asyncio
import json
import os
import socket
import subprocess
import sys
import textwrap

import pytest

import velmora_sdk._core as core
from fixtures.raw import RawServer
from test_connection_hazards import PEER_TIMEOUT, ArgumentLane, answer, bounded
from test_kernel_bytes import slow_send  # noqa: F401  (the shim, built once)

REFUSAL = {"jsonrpc": "2.0", "id": 1, "error": {"code": -32600, "message": "request too large"}}
READ_FIRST = 1 << 20  # what the node reads of the body before it answers
RUNS = 12  # calls whose write failed, judged in each test
MOST_CALLS = 4 * RUNS  # calls made at most to get them


def chunked_answer(body, cut=False):
    """`body` (JSON) as a chunked answer; with `cut`, without its last chunk."""
    body = json.dumps(body).encode()
    last = b"" if cut else b"0\r\n\r\n"
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"%x\r\n%s\r\n%s" % (len(body), body, last))


# How the node's refusal is framed, and what the call gives.
REFUSALS = {
    "length": (lambda: answer(REFUSAL), "RpcError -32600"),
    "chunked": (lambda: chunked_answer(REFUSAL), "RpcError -32600"),
    "chunked-without-its-last-chunk": (lambda: chunked_answer(REFUSAL, cut=True), "HttpError"),
}


def refuse_early(conn, refusal=answer(REFUSAL)):
    conn.read_head()
    conn.read(READ_FIRST)
    conn.send(refusal)
    try:
        conn.sock.shutdown(socket.SHUT_WR)  # FIN
    except OSError:
        return
    conn.reset()  # the body's rest unread: a reset right after


CHILD = textwrap.dedent("""
    import asyncio, ctypes, json, os, sys
    import velmora_sdk._core as core

    url, wanted, most, size, road = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    shim = ctypes.CDLL(os.environ["LD_PRELOAD"].split(":")[-1])  # after a sanitizer's runtime, if any
    shim.slow_send_failed.restype = ctypes.c_ulong
    sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=url + "/admin/")))
    tx = "0x" + "ab" * (size // 2)
    if road == "rpc":
        call = lambda: sdk.rpc.call("eth_sendRawTransaction", [tx], endpoint_url=url + "/rpc")
    else:
        call = lambda: sdk.admin.create_tag("abc", tx)

    async def main():
        seen = []
        while len(seen) < most and sum(failed for _, failed in seen) < wanted:
            failed = shim.slow_send_failed()
            try:
                await asyncio.wait_for(call(), 60)
                outcome = "result"
            except asyncio.TimeoutError:
                outcome = "hang"
            except core.RpcError as e:
                outcome = "RpcError %d" % e.code
            except core.ApiError as e:
                outcome = "ApiError %d" % e.status
            except Exception as e:
                outcome = type(e).__name__
            seen.append([outcome, shim.slow_send_failed() != failed])
        return seen

    print(json.dumps(asyncio.run(main())), flush=True)
    os._exit(0)
""")


def run_child(slow_send, tmp_path, serve, road):
    """The calls of `road` in a child whose I/O threads' sends are slowed,
    against `serve`, until RUNS of them had a write fail: the outcome of
    every call made."""
    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        package_root = os.path.dirname(os.path.dirname(core.__file__))
        preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), slow_send]))
        env = {**os.environ, "PYTHONPATH": os.pathsep.join([package_root, *sys.path]), "LD_PRELOAD": preload}
        out = subprocess.run([sys.executable, "-c", CHILD, raw.url(""), str(RUNS), str(MOST_CALLS), str(4 << 20),
                              road], env=env, cwd=tmp_path, capture_output=True, timeout=540)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    seen = json.loads(out.stdout)
    # A write that failed leaves the answer in the kernel: the path under
    # test. Whether it fails is a race the peer's thread runs against the
    # slowed sends, and load can make it lose: the server's answer comes a
    # moment before its reset, and libcurl reads it itself; or the server
    # reads late, and the kernel's buffers take the rest of the body. Those
    # calls end the same way, and are judged too, but RUNS calls must have
    # taken the path.
    assert sum(failed for _, failed in seen) == RUNS, seen
    return [outcome for outcome, _ in seen]


@pytest.mark.parametrize("framing", list(REFUSALS))
def test_a_refusal_before_the_body_is_read_is_kept_under_slow_sends(slow_send, tmp_path, framing):  # noqa: F811
    refusal, outcome = REFUSALS[framing]
    seen = run_child(slow_send, tmp_path, lambda conn: refuse_early(conn, refusal()), "rpc")
    # Whole by its own framing, or cut: read from the kernel as from libcurl.
    assert set(seen) == {outcome}, seen


# Early answers whose head breaks a rule, then a 200 where a lenient reading
# would find one; the peer resets (no FIN).
MALFORMED_EARLY = {
    "status-000": b"HTTP/1.1 000 Zero\r\n\r\n",
    "status-099": b"HTTP/1.1 099 Low\r\n\r\n",
    "status-101": b"HTTP/1.1 101 Switching Protocols\r\n\r\n",
    "version-1.9": b"HTTP/1.9 500 X\r\nContent-Length: 0\r\n\r\n",
    "nul-in-field": b"HTTP/1.1 500 X\r\nX-A: a\x00b\r\nContent-Length: 0\r\n\r\n",
}


@pytest.mark.parametrize("case", list(MALFORMED_EARLY))
def test_a_malformed_early_answer_read_from_the_kernel_is_no_answer(slow_send, tmp_path, case):  # noqa: F811
    def serve(conn):
        conn.read_head()
        conn.read(READ_FIRST)
        conn.send(MALFORMED_EARLY[case] + answer({}))
        conn.reset()

    seen = run_child(slow_send, tmp_path, serve, "admin")
    assert set(seen) == {"HttpError"}, seen


@pytest.mark.parametrize("size", [8 << 20, 10 << 20])
async def test_a_refusal_before_the_body_is_read_is_kept(size):
    tx = "0x" + "ab" * (size // 2)
    with RawServer(refuse_early, timeout=PEER_TIMEOUT) as raw:
        lane = ArgumentLane(raw)
        for _ in range(4):
            with pytest.raises(core.RpcError) as info:
                await bounded(lane.call("eth_sendRawTransaction", [tx]))
            assert info.value.code == -32600
