"""An https:// call through an HTTP or HTTPS proxy. While part of a CONNECT
is still to be written, libcurl has its socket watched for reading: alone
from 8.4.0 to 8.6.x, so that the rest is written only when the socket is
reported writable, which libcurl does not ask for; as well as writing from
8.10.0, though it reads nothing then (CurlQuirks::connect_watched_for_reading).
On those releases the transport watches that socket for writing alone from
the CONNECT's start to its last byte, and at no other time. A writable
socket watched with nothing to write, or a readable one libcurl does not
read (an https:// proxy's TLS 1.3 session tickets), would wake an I/O
thread again and again.

Whatever libcurl is loaded, the I/O threads stay idle while such a call
waits: for a late answer on a reused tunnel (no CONNECT at all), for an
https:// proxy's late handshake, for a slow lookup of the proxy's name, and
for a proxy that reads a long CONNECT late and slowly, with or without
session tickets sent before it, which then goes out whole."""
import asyncio
import base64
import json
import os
import ssl
import subprocess
import sys
import textwrap
import time

import pytest

import velmora_sdk._core as core
from fixtures.io_threads import io_busy_seconds
from fixtures.preload import build_preload
from fixtures.raw import RawServer
from test_hostile_transport import REAL_LINK

WAIT = 2.0  # seconds a call waits on its peer
# Seconds the I/O threads may run or wait to run over that wait: a tenth. A
# thread that spins wants a CPU all the time, whatever the load.
IDLE = WAIT / 10
HOST = "velmora-lookup.test"  # answered by fixtures/named_host.c
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
# Credentials that make the CONNECT longer than the request it tunnels.
PASSWORD = "p" * 200


def tunnel(origin_port, tls=None, late_handshake=0.0, late_read=0.0, connects=None, reads=65536):
    """A proxy that lets a CONNECT through to the origin: over TLS with
    `tls`, its handshake `late_handshake` seconds late; it reads the CONNECT
    `late_read` seconds after that, `reads` bytes a read, and notes its head
    in `connects`."""
    def serve(conn):
        time.sleep(late_handshake)
        if tls is not None:
            conn.start_tls(tls)
        time.sleep(late_read)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.sock.recv(reads)
            if not chunk:
                return
            head += chunk
        if connects is not None:
            connects.append(head)
        conn.sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        conn.relay(origin_port)
    return serve


def origin(tls, late_from):
    """A keep-alive server over TLS that answers its requests in turn, from
    the `late_from`-th on WAIT seconds late."""
    def serve(conn):
        conn.start_tls(tls)
        n = 0
        while conn.read_request():
            n += 1
            if n >= late_from:
                time.sleep(WAIT)
            conn.send(ANSWER)
    return serve


# The last of `calls` calls is measured: the I/O threads' busy seconds.
WAITING_CALL = """
import asyncio, ctypes, json, os, signal, sys
import velmora_sdk._core as core
from fixtures import curl
from fixtures.io_threads import io_busy_seconds

signal.alarm(60)
calls = int(sys.argv[2])
sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=sys.argv[1])))

async def main():
    for _ in range(calls - 1):
        await sdk.admin.show_endpoint("warm")
    call = asyncio.ensure_future(sdk.admin.show_endpoint("measured"))
    await asyncio.sleep(0.1)  # the I/O threads exist; the call waits
    before = io_busy_seconds()
    await asyncio.wait_for(call, 30)
    return io_busy_seconds() - before

busy = asyncio.run(main())
shim = ctypes.CDLL(sys.argv[3])  # the preloaded copy, by its own path
print(json.dumps({"busy": busy, "lookups": shim.named_host_lookups()}), flush=True)
os._exit(0)  # a busy I/O thread must not hold up the exit
"""

# case: (proxy scheme, proxy's host, calls, whose wait: "origin" answers
# the last call late, "handshake" starts the proxy's TLS late, "lookup"
# takes that long to look the proxy's name up).
WAITS = {
    # The second call goes through the first one's tunnel: no CONNECT.
    "reused-tunnel": ("http", "127.0.0.1", 2, "origin"),
    "late-proxy-handshake": ("https", "127.0.0.1", 1, "handshake"),
    "slow-proxy-lookup": ("http", HOST, 1, "lookup"),
}


@pytest.mark.parametrize("case", list(WAITS))
def test_the_io_threads_stay_idle_while_a_call_waits_through_a_proxy(case, tls, tmp_path_factory):
    scheme, host, calls, late = WAITS[case]
    shim = build_preload(tmp_path_factory, "named_host", "-ldl")
    with RawServer(origin(tls, calls if late == "origin" else calls + 1), timeout=30, scheme="https") as server, \
            RawServer(tunnel(server.port, tls if scheme == "https" else None, WAIT if late == "handshake" else 0),
                      timeout=30) as proxy:
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in sys.path if p),
               "LD_PRELOAD": ":".join(filter(None, [os.environ.get("LD_PRELOAD"), shim])),
               "NAMED_HOST_DELAY_MS": str(int(WAIT * 1000)) if late == "lookup" else "",
               "HTTPS_PROXY": f"{scheme}://user:{PASSWORD}@{host}:{proxy.port}"}
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(WAITING_CALL), server.url("/v0/"), str(calls),
                              shim], env=env, capture_output=True, text=True, timeout=120,
                             cwd=tmp_path_factory.getbasetemp())
        assert out.returncode == 0, out.stderr[-2000:]
        assert (proxy.connections, server.connections) == (1, 1)  # one tunnel carried every call
    seen = json.loads(out.stdout)
    assert (seen["lookups"] > 0) == (host == HOST), "the proxy's name was not looked up on libcurl's resolver"
    busy = seen["busy"]
    assert busy < IDLE, f"the I/O threads were busy {busy:.3f} s of a {WAIT} s wait"


def without_tickets(ca):
    """A proxy's side of TLS that sends no session ticket: nothing comes to
    read until the proxy answers."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("127.0.0.1").configure_cert(context)
    context.num_tickets = 0
    return context


@pytest.mark.parametrize("scheme, tickets", [
    pytest.param("http", False, id="http-proxy"),
    pytest.param("https", False, id="https-proxy"),
    # Its TLS 1.3 session tickets wait unread until the CONNECT is written.
    pytest.param("https", True, id="https-proxy-with-session-tickets"),
])
async def test_a_long_connect_to_a_late_slow_proxy_goes_whole_and_the_io_threads_wait(scheme, tickets, tls, tls_ca,
                                                                                         monkeypatch):
    # About 200 KB of CONNECT, past what the first write takes on a real
    # link. To an https:// proxy libcurl writes the rest whole or not at
    # all, and shows it only once all of it is written.
    password = "x" * 150_000
    connects = []
    proxy_tls = {"http": None, "https": tls if tickets else without_tickets(tls_ca)}[scheme]
    with RawServer(origin(tls, 2), timeout=30, scheme="https") as server, \
            RawServer(tunnel(server.port, proxy_tls, 0, WAIT, connects, reads=4096), timeout=30,
                      options=REAL_LINK) as peer:
        monkeypatch.setenv("HTTPS_PROXY", f"{scheme}://user:{password}@127.0.0.1:{peer.port}")
        http = core.HttpConfig(timeout_secs=20)  # a CONNECT left unwritten ends with it
        sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="k", http=http,
                                                 admin=core.AdminConfig(base_url=server.url("/v0/"))))
        call = asyncio.ensure_future(sdk.admin.show_endpoint("abc"))
        await asyncio.sleep(0.1)  # the I/O threads exist; the CONNECT waits for the proxy
        before = io_busy_seconds()
        await call
        busy = io_busy_seconds() - before
    [head] = connects
    credentials = base64.b64encode(f"user:{password}".encode())
    assert b"\r\nProxy-Authorization: Basic " + credentials + b"\r\n" in head and head.endswith(b"\r\n\r\n")
    assert busy < IDLE, f"the I/O threads were busy {busy:.3f} s of a {WAIT} s wait"
