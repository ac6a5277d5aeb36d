"""The libcurl this process loads, judged by its release.

Two releases have faults that reach past the SDK into the rest of the
process, and the module refuses to load with them, naming the release and
the fault: 8.9.0 (the I/O threads would spin at full CPU for good) and
8.9.1 (every transfer sets SIGPIPE back to its default for the whole
process, so the next write to a closed pipe kills it). The refusal is
tried on every release through a shim that makes libcurl report another
(fixtures/curl_release.c); on a refused libcurl itself, this file is all
that the suite runs (conftest.py).

Whatever libcurl is loaded, a call leaves the process's SIGPIPE handling
as it found it: Python ignores the signal, and a write to a closed pipe
raises BrokenPipeError instead of killing the process."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from fixtures import curl
from fixtures.preload import build_preload
from fixtures.raw import RawServer

REFUSED = {0x080900: "never stops watching the connections it shuts down",
           0x080901: "resets the whole process's SIGPIPE handling to the default"}


def release_of(num):
    return "%d.%d.%d" % (num >> 16, num >> 8 & 0xFF, num & 0xFF)


@pytest.fixture(scope="session")
def curl_release(tmp_path_factory):
    """The shim that makes libcurl report another release, built once."""
    return build_preload(tmp_path_factory, "curl_release", "-ldl")


def importing(**env):
    """`import velmora_sdk` in a child with `env` added: its exit code and stderr."""
    out = subprocess.run([sys.executable, "-c", "import velmora_sdk"], env={**os.environ, **env},
                         capture_output=True, text=True, timeout=60)
    return out.returncode, out.stderr


@pytest.mark.parametrize("num", [0x080800, 0x080900, 0x080901, 0x080A00, 0x081500], ids=release_of)
def test_a_release_with_a_fault_beyond_the_sdk_is_refused_at_import(curl_release, num):
    preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), curl_release]))
    code, err = importing(LD_PRELOAD=preload, CURL_RELEASE=release_of(num))
    if num not in REFUSED:
        assert code == 0, err
        return
    last = err.strip().splitlines()[-1]
    assert last.startswith("ImportError: velmora_sdk._core cannot run on the libcurl this process loaded: "
                           f"libcurl {release_of(num)} {REFUSED[num]}"), last
    assert last.endswith("load libcurl 8.10.0 or later, or one before 8.9.0"), last


def test_the_loaded_release_is_judged_by_its_own_version():
    code, err = importing()
    assert (code != 0) == (curl.version_num() in REFUSED), err
    if code:
        assert f"libcurl {release_of(curl.version_num())} {REFUSED[curl.version_num()]}" in err


# One call, then a look at the process's SIGPIPE handling (the kernel's
# mask of ignored signals, which Python's own record of its handlers does
# not follow) and a write to a closed pipe.
CHILD = textwrap.dedent("""
    import asyncio, os, signal, sys
    import velmora_sdk._core as core

    def ignored():
        with open("/proc/self/status") as f:
            mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigIgn:"))
        return bool(mask >> (signal.SIGPIPE - 1) & 1)

    async def main(url):
        admin = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=url))).admin
        for _ in range(3):
            await asyncio.wait_for(admin.get_endpoints(limit=1), 30)

    before = ignored()
    asyncio.run(main(sys.argv[1]))
    print(before, ignored(), flush=True)
    r, w = os.pipe()
    os.close(r)
    try:
        os.write(w, b"x")
    except BrokenPipeError:
        print("BrokenPipeError", flush=True)
""")

ENDPOINTS = b'{"data":[],"pageInfo":{"limit":1,"offset":0,"total":0}}'


def endpoints(conn):
    while conn.read_request():
        if not conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(ENDPOINTS), ENDPOINTS)):
            return


def test_a_call_leaves_sigpipe_as_the_process_had_it():
    if curl.version_num() in REFUSED:
        pytest.skip("the module refuses this libcurl")
    with RawServer(endpoints, timeout=10) as server:
        out = subprocess.run([sys.executable, "-c", CHILD, server.url("/v0/")], capture_output=True, text=True,
                             timeout=120)
    assert out.returncode != -signal.SIGPIPE, "a write to a closed pipe killed the process"
    assert (out.returncode, out.stdout.split()) == (0, ["True", "True", "BrokenPipeError"]), out.stderr
