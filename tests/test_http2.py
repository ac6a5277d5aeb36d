"""Answers over HTTP/2 read as over HTTP/1.1: the head libcurl hands over
for an HTTP/2 response ("HTTP/2 200") passes the same strict reader as any
other. nginx (installed with the test packages) serves two fixed JSON-RPC
answers (one with status 600) and an Admin answer over TLS with HTTP/2
offered; with a libcurl that speaks HTTP/2 (8 and later) the calls go over
it, as nginx's log shows; with an older one over HTTP/1.1.

Every await is bounded."""
import asyncio
import os
import shutil
import socket
import subprocess
import time

import pytest

import velmora_sdk._core as core
from fixtures import curl

BOUND = 20
NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
pytestmark = pytest.mark.skipif(NGINX is None, reason="nginx is not installed")

CONF = """
daemon off; worker_processes 1; pid {d}/nginx.pid; error_log {d}/error.log;
events {{}}
http {{
  client_body_temp_path {d}; proxy_temp_path {d}; fastcgi_temp_path {d}; uwsgi_temp_path {d}; scgi_temp_path {d};
  log_format protocol '$server_protocol $status $request_uri';
  large_client_header_buffers 4 1m;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {d}/server.pem; ssl_certificate_key {d}/server.pem;
    access_log {d}/access.log protocol;
    default_type application/json;
    location /rpc {{ return 200 '{{"jsonrpc":"2.0","id":1,"result":"0x2a"}}'; }}
    location /odd {{ return 600 '{{"jsonrpc":"2.0","id":1,"result":"0x2b"}}'; }}
    location /admin/ {{ return 204; }}
    location /kv/ {{ return 200 '{{"data":{{"value":"v"}}}}'; }}
  }}
}}
"""


@pytest.fixture
def nginx(tls_ca, tls_ca_file, tmp_path, monkeypatch):
    tls_ca.issue_cert("127.0.0.1").private_key_and_cert_chain_pem.write_to_path(str(tmp_path / "server.pem"))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    (tmp_path / "nginx.conf").write_text(CONF.format(d=tmp_path, port=port))
    proc = subprocess.Popen([NGINX, "-c", str(tmp_path / "nginx.conf")], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    pytest.fail("nginx did not start: " + proc.stderr.read().decode()[-500:])
                time.sleep(0.05)
        monkeypatch.setenv("SSL_CERT_FILE", tls_ca_file)
        yield f"https://127.0.0.1:{port}", tmp_path / "access.log"
    finally:
        proc.terminate()
        proc.wait(10)


async def test_answers_over_http2_read(nginx):
    base, log = nginx
    sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=base + "/admin/")))
    for _ in range(3):
        assert await asyncio.wait_for(sdk.rpc.call("m", endpoint_url=base + "/rpc"), BOUND) == "0x2a"
        # a status past 599 is an answer, and the JSON-RPC road reads its result
        assert await asyncio.wait_for(sdk.rpc.call("m", endpoint_url=base + "/odd"), BOUND) == "0x2b"
        await asyncio.wait_for(sdk.admin.delete_tag("abc", "l"), BOUND)
    protocols = {line.split()[0] for line in log.read_text().splitlines()}
    assert protocols == {"HTTP/2.0" if curl.speaks_http2() else "HTTP/1.1"}


def logged(log, count):
    """The access log's lines once it holds `count` (nginx writes a line
    after its answer has gone)."""
    deadline = time.monotonic() + BOUND
    while True:
        lines = log.read_text().splitlines() if log.exists() else []
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.01)


@pytest.mark.parametrize("pad", [65000, 66000])
async def test_a_head_past_what_http2_sends_fails_at_once(nginx, pad):
    # Over HTTP/2 libcurl sends a request's header fields up to about 64 KiB
    # in all (measured with 8.0.1, 8.4.0 and 8.21.0); past it the call fails
    # at once, and no request reaches the server. Over HTTP/1.1 the bound is
    # the longest head libcurl builds, a byte short of 1 MiB.
    base, log = nginx

    def kvstore(pad):
        pieces = {f"X-Pad-{i}": "x" * (pad // 4) for i in range(4)}
        return core.VelmoraSdk(core.SdkFullConfig(api_key="k", http=core.HttpConfig(timeout_secs=BOUND, headers=pieces),
                                                  kvstore=core.KvStoreConfig(base_url=base + "/kv/"))).kvstore

    if curl.speaks_http2() and pad > 65000:
        with pytest.raises(core.HttpError) as info:
            await kvstore(pad).get_set("k")
        assert type(info.value) is core.HttpError
        assert str(info.value).startswith("HTTP error: error sending request for url (")
        # The next call's line is the first the server logs.
        await kvstore(4).get_set("k")
        assert len(logged(log, 1)) == 1
    else:
        await kvstore(pad).get_set("k")
        [line] = logged(log, 1)
        assert line.split()[0] == ("HTTP/2.0" if curl.speaks_http2() else "HTTP/1.1")
