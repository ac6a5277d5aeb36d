"""A service named by a host name, not an address: libcurl looks the name
up on a thread of its own, and the I/O threads hear that the lookup ended
through a descriptor libcurl asks them to watch. Whatever libcurl is
loaded, that signal is taken once, and the I/O threads stay idle while the
call waits for its answer."""
import json
import os
import subprocess
import sys
import textwrap
import time

from fixtures.preload import build_preload
from fixtures.raw import RawServer

HOST = "velmora-lookup.test"  # answered by fixtures/named_host.c
HOLD = 2.5  # seconds the server holds each answer

WAITING_CALLS = """
import asyncio, ctypes, json, os, signal, sys, time
import velmora_sdk._core as core
from fixtures.io_threads import io_busy_seconds

signal.alarm(60)
shim = ctypes.CDLL(sys.argv[2])  # the preloaded copy, by its own path
sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=sys.argv[1])))

async def main():
    waits = []
    for tag in ("first", "second"):  # the second lookup may come from libcurl's cache
        call = asyncio.ensure_future(sdk.admin.show_endpoint(tag))
        await asyncio.sleep(0.5)  # looked up, connected, written: the call waits
        before = io_busy_seconds()
        await asyncio.sleep(1.5)
        waits.append(io_busy_seconds() - before)
        await asyncio.wait_for(call, 10)
    return waits

waits = asyncio.run(main())
print(json.dumps({"waits": waits, "lookups": shim.named_host_lookups()}), flush=True)
os._exit(0)  # a busy I/O thread must not hold up the exit
"""


def test_the_io_threads_stay_idle_while_a_call_to_a_named_host_waits(tmp_path_factory):
    shim = build_preload(tmp_path_factory, "named_host", "-ldl")

    def serve(conn):
        while conn.read_request():
            time.sleep(HOLD)
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")

    with RawServer(serve, timeout=30) as raw:
        url = raw.url("/v0/").replace("127.0.0.1", HOST)
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in sys.path if p),
               "LD_PRELOAD": ":".join(filter(None, [os.environ.get("LD_PRELOAD"), shim]))}
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(WAITING_CALLS), url, shim], env=env,
                             capture_output=True, text=True, timeout=120, cwd=tmp_path_factory.getbasetemp())
    assert out.returncode == 0, out.stderr[-2000:]
    seen = json.loads(out.stdout)
    assert seen["lookups"] >= 1, "the host was never looked up: libcurl's resolver was not on the road"
    # Seconds the I/O threads ran or waited to run, over 1.5 seconds of a
    # call's wait: a thread that spins on a signal nobody takes wants a CPU
    # all that time, however loaded the machine is.
    assert max(seen["waits"]) < 0.3, seen
