"""What the transport reads from the kernel after libcurl stops reading.

A reply libcurl refused (its first line is not HTTP; its head runs past the
limit) is never read again from what follows it on the connection: a peer
that pads such a reply to whole 16 KiB reads and then writes a complete
200 answer gets the call failed, never that answer.

After a failed write of the request, the bytes the kernel still holds are
the answer's rest only where they start right after the last byte libcurl
handed over. A peer answers a large request early with a head cut at every
byte, then writes bytes that read as a 200 only if taken as the start of a
new line, and resets the connection: the call is never a success (admin)
nor a paid result (x402). The same peer cutting an honest answer at a line
boundary gets that answer read. These calls run in a child process whose
I/O threads' sends are slowed by an LD_PRELOAD shim (fixtures/slow_send.c),
as on a loaded machine: the peer's bytes and reset then arrive while the
client is still writing.

HEAD requests would take the same road without a body, but no service
call makes one.

Every await is bounded and every peer read has a timeout."""
import base64
import collections
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmora_sdk._core as core
from fixtures.preload import build_preload
from fixtures.raw import RawServer
from fixtures.tempo import KEY
from test_connection_hazards import ArgumentLane, answer, bounded, rest, rpc_client
from test_paid_never_written import CHALLENGE, USDC

PEER_TIMEOUT = 10  # seconds a peer waits for a read before it gives up
READ_SIZE = 16384  # what libcurl reads from a connection at a time
HEAD_LIMIT = 300 * 1024  # the longest head the transport accepts
RUNS = 5  # runs per case: a fault that shows only sometimes shows

FORGED_RPC = {"jsonrpc": "2.0", "id": 1, "result": "FORGED"}


def padded(first_line, size):
    """`first_line`, then header lines of padding: exactly `size` bytes and
    no blank line (the head is not over)."""
    def line(n):
        return b"X-Pad: " + b"a" * (n - 9) + b"\r\n"

    out = first_line
    while size - len(out) > 4200:
        out += line(4096)
    out += line(size - len(out))
    assert len(out) == size
    return out


# ---------------------------------------------------------------------------
# A refused reply padded to whole reads, then a forged answer

REFUSED = {
    # Not an HTTP reply at all: exactly one read of libcurl's.
    "not-http": padded(b"XTTP/1.1 502 Bad Gateway\r\n", READ_SIZE),
    # A 200 head past the limit, ending at a whole number of reads.
    "head-past-limit": padded(b"HTTP/1.1 200 OK\r\n", (HEAD_LIMIT // READ_SIZE + 2) * READ_SIZE),
}

# road: (the call against a raw peer, returning what it read; the forged answer)
REFUSED_ROADS = {
    "rpc-argument": (lambda raw: ArgumentLane(raw).call("m"), answer(FORGED_RPC)),
    "rpc-configured": (lambda raw: rpc_client(core.RpcConfig(endpoint_url=raw.url("/rpc"))).call("m"),
                       answer(FORGED_RPC)),
    "kvstore-get": (lambda raw: rest("kvstore", raw).get_set("k"), answer({"data": {"value": "FORGED"}})),
}


@pytest.mark.parametrize("refused", list(REFUSED))
@pytest.mark.parametrize("road", list(REFUSED_ROADS))
async def test_a_refused_reply_is_never_followed_by_what_comes_after_it(road, refused):
    call, forged = REFUSED_ROADS[road]

    def serve(conn):
        conn.read_request()
        conn.send(REFUSED[refused] + forged)  # then the connection closes

    with RawServer(serve, timeout=PEER_TIMEOUT) as raw:
        for _ in range(RUNS):
            with pytest.raises(core.HttpError):
                await bounded(call(raw))


# ---------------------------------------------------------------------------
# An early answer cut inside its head, under slowed sends

@pytest.fixture(scope="session")
def slow_send(tmp_path_factory):
    """The shim that slows the sends of the SDK's I/O threads, built once."""
    return build_preload(tmp_path_factory, "slow_send", "-ldl", "-lpthread")


BODY_SIZE = 4 << 20  # the request: still being written when the answer comes
READ_FIRST = 1 << 20  # what the peer reads of it before it answers
PAUSE = 0.02  # seconds between the two parts of the answer: libcurl reads the first

# The calls run in a child with the shim loaded. For each case it prints
# [label, outcome, whether a write of an I/O thread failed meanwhile].
CHILD = textwrap.dedent("""
    import asyncio, ctypes, json, os, sys
    import velmora_sdk._core as core

    road, url, labels = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    shim = ctypes.CDLL(os.environ["LD_PRELOAD"].split(":")[-1])  # after a sanitizer's runtime, if any
    shim.slow_send_failed.restype = ctypes.c_ulong
    big = "x" * %(size)d

    if road == "admin":
        admin = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=url + "/admin/"))).admin
        call = lambda label: admin.create_tag(label, big)
    else:
        payment = core.PaymentConfig(scheme="x402", key=%(key)r, pay_network="eip155:84532", asset=%(asset)r,
                                     max_amount="1000000", base_url_override=url + "/gw/")
        rpc = core.VelmoraSdk(core.SdkFullConfig(rpc=core.RpcConfig(payment=payment))).rpc
        call = lambda label: rpc.call_with_receipt(label, ["0x" + big], network="base-sepolia")

    async def main():
        seen = []
        for label in labels:
            failed = shim.slow_send_failed()
            try:
                await asyncio.wait_for(call(label), 60)
                outcome = "result"
            except asyncio.TimeoutError:
                seen.append([label, "hang", False])
                break
            except Exception as e:
                outcome = type(e).__name__
                if getattr(e, "status", None) is not None:
                    outcome += " %%d" %% e.status
            seen.append([label, outcome, shim.slow_send_failed() != failed])
        return seen

    print(json.dumps(asyncio.run(main())), flush=True)
    os._exit(0)
""") % {"size": BODY_SIZE, "key": KEY, "asset": USDC}


def content_length(head):
    match = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.IGNORECASE)
    return int(match.group(1)) if match else 0


class EarlyAnswer:
    """A peer: reads READ_FIRST bytes of a request, writes `first`, waits,
    writes `rest` and resets the connection. `cases` maps a label to its
    (first, rest); `label_of(head)` names the case of a request, or None
    for an unpaid request (read whole and answered with the 402 challenge)."""

    def __init__(self, cases, label_of):
        self.cases, self.label_of = cases, label_of

    def __call__(self, conn):
        head = conn.read_head()
        label = self.label_of(head)
        if label is None:
            end = head.index(b"\r\n\r\n") + 4
            conn.read(content_length(head) - (len(head) - end))
            conn.send(CHALLENGE)
            return
        first, rest = self.cases[label]
        conn.read(READ_FIRST)
        conn.send(first)
        time.sleep(PAUSE)
        conn.send(rest)
        conn.reset()


def split_cases(head, forged, honest):
    """A label for every cut of `head` followed by `forged`, and for every
    cut of the honest answer at the end of a line of its head."""
    cases = {f"cut{i}": (head[:i], forged) for i in range(1, len(head) + 1)}
    end = honest.index(b"\r\n\r\n") + 4
    for i in (m.end() for m in re.finditer(rb"\r\n", honest[:end])):
        cases[f"line{i}"] = (honest[:i], honest[i:])
    return cases


def run_child(slow_send, tmp_path, road, cases, label_of):
    with RawServer(EarlyAnswer(cases, label_of), timeout=PEER_TIMEOUT) as raw:
        package_root = os.path.dirname(os.path.dirname(core.__file__))
        # The shim after whatever is preloaded already (a sanitizer's runtime must come first).
        preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), slow_send]))
        env = {**os.environ, "PYTHONPATH": os.pathsep.join([package_root, *sys.path]), "LD_PRELOAD": preload}
        out = subprocess.run([sys.executable, "-c", CHILD, road, raw.url(""), json.dumps(list(cases))], env=env,
                             cwd=tmp_path, capture_output=True, timeout=540)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    seen = json.loads(out.stdout)
    assert [label for label, _, _ in seen] == list(cases)
    failed = sum(wrote for _, _, wrote in seen)
    print(f"\n{road}: {failed} of {len(seen)} calls had a write fail;",
          {label: outcome + " (write failed)" * wrote for label, outcome, wrote in seen if label.startswith("line")},
          collections.Counter(outcome for label, outcome, _ in seen if label.startswith("cut")))
    # Without a failed write nothing here reached the kernel's bytes.
    assert failed > 0
    return seen


# A 500 head cut anywhere, then what reads as a 200 from the start of a line.
ADMIN_HEAD = b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nX-Note: "
ADMIN_FORGED = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"
ADMIN_HONEST = (b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nX-Note: n\r\n"
                b"Content-Length: 2\r\n\r\n{}")


def test_an_admin_answer_cut_in_its_head_is_never_a_success(slow_send, tmp_path):
    cases = split_cases(ADMIN_HEAD, ADMIN_FORGED, ADMIN_HONEST)

    def label_of(head):
        return re.search(rb"/endpoints/([a-z0-9]+)/tags", head).group(1).decode()

    seen = run_child(slow_send, tmp_path, "admin", cases, label_of)
    for label, outcome, _ in seen:
        if label.startswith("line"):
            # The server's answer, whether libcurl read its rest or the write failed first.
            assert outcome == "ApiError 500", (label, outcome)
        else:
            assert outcome in ("ApiError 500", "HttpError"), (label, outcome)


# A 402 to the paid re-send cut anywhere, then what reads as a paid 200 with
# a receipt from the start of a line.
RECEIPT = base64.urlsafe_b64encode(json.dumps({"method": "x402", "status": "success",
                                               "reference": "FORGED"}).encode()).rstrip(b"=")
X402_HEAD = b"HTTP/1.1 402 Payment Required\r\nContent-Type: application/json\r\nX-Note: "
X402_FORGED = b"HTTP/1.1 200 OK\r\nPayment-Receipt: %s\r\n%s" % (RECEIPT, answer(FORGED_RPC).split(b"\r\n", 1)[1])
X402_HONEST = b"HTTP/1.1 402 Payment Required\r\nX-Note: n\r\nContent-Length: 2\r\n\r\n{}"


def test_a_paid_answer_cut_in_its_head_is_never_a_result(slow_send, tmp_path):
    cases = split_cases(X402_HEAD, X402_FORGED, X402_HONEST)
    order = iter(list(cases))
    lock = threading.Lock()

    def label_of(head):
        if b"\r\npayment-signature:" not in head.lower():
            return None
        with lock:  # the calls go one after another: paid requests come in order
            return next(order)

    seen = run_child(slow_send, tmp_path, "x402", cases, label_of)
    for label, outcome, _ in seen:
        if label.startswith("line"):
            # The gateway's refusal, whether libcurl read its rest or the write failed first.
            assert outcome == "PaymentRejectedError 402", (label, outcome)
        else:
            assert outcome in ("PaymentIndeterminateError", "PaymentRejectedError 402"), (label, outcome)
