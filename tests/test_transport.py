"""The road every call travels, driven through real Admin calls against
loopback servers: default and custom headers, TLS trust, failure classes,
timeouts, proxies, redirects, cancellation, concurrency, event loops on
several threads, and shutdown with calls in flight."""
from __future__ import annotations

import asyncio
import gc
import importlib.metadata
import itertools
import math
import os
import pathlib
import socket
import ssl
import subprocess
import tempfile
import sys
import textwrap
import threading
import time
import tomllib

import pytest
import trustme

import velmora_sdk._core as core
from fixtures import ConnectProxy, Reply, ServiceServer
from fixtures.large import large_result_replies
from fixtures.proxies import REFUSALS
from fixtures.raw import RawServer

BASE = "/v0/"
PROBE = "/v0/endpoints/abc"
OK = Reply(200, body={})


def make_sdk(base_url: str, api_key: str | None = "test-key", **http) -> core.VelmoraSdk:
    config = core.SdkFullConfig(
        api_key=api_key,
        http=core.HttpConfig(**http) if http else None,
        admin=core.AdminConfig(base_url=base_url),
    )
    return core.VelmoraSdk(config)


def probe(sdk: core.VelmoraSdk):
    return sdk.admin.show_endpoint("abc")


def built_version() -> str:
    """The version the module was built as: the installed distribution's when
    the module imported is the one it installed, else (a development build)
    the project's own."""
    module = pathlib.Path(core.__file__).resolve()
    try:
        dist = importlib.metadata.distribution("velmora-sdk")
    except importlib.metadata.PackageNotFoundError:
        dist = None
    if dist is not None and pathlib.Path(dist.locate_file(f"velmora_sdk/{module.name}")).resolve() == module:
        return dist.version
    with open(pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]["version"]


def expected_user_agent() -> str:
    v = sys.version_info
    return f"velmora-sdk-python/{built_version()} (linux-x86_64; python-{v.major}.{v.minor}.{v.micro})"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# Headers

UA = object()  # placeholder for the generated User-Agent
LONGEST = 300 * 1024 - 1  # the longest header value libcurl sends

# (api_key, custom headers, expected headers; None means "not sent")
HEADER_CASES = [
    ("k1", None, {"accept": "application/json", "content-type": "application/json", "user-agent": UA,
                  "x-api-key": "k1"}),
    (None, None, {"x-api-key": None, "accept": "application/json"}),
    ("", None, {"x-api-key": ""}),
    ("k1", {"User-Agent": "mine/1"}, {"user-agent": "mine/1", "x-api-key": "k1"}),
    ("k1", {"USER-AGENT": "a", "ACCEPT": "text/plain"}, {"user-agent": "a", "accept": "text/plain",
                                                        "content-type": "application/json"}),
    ("k1", {"X-Api-Key": "custom"}, {"x-api-key": "custom"}),
    (None, {"x-api-key": "custom"}, {"x-api-key": "custom"}),
    ("k1", {"Content-Type": "text/x"}, {"content-type": "text/x", "accept": "application/json"}),
    ("k1", {"X-Trace": "a\tb"}, {"x-trace": "a\tb", "user-agent": UA}),
    ("k1", {"X-Utf8": "\u00e9", "X-Empty": ""}, {"x-utf8": "\u00e9".encode().decode("latin-1"), "x-empty": ""}),
    # The longest values libcurl sends (longer ones are refused when the SDK is made).
    ("k" * LONGEST, {"X-Long": "v" * LONGEST}, {"x-long": "v" * LONGEST, "x-api-key": "k" * LONGEST}),
]


@pytest.mark.parametrize("api_key, headers, expected", HEADER_CASES)
async def test_default_and_custom_headers(server, api_key, headers, expected):
    server.set_default(OK)
    kwargs = {"headers": headers} if headers is not None else {}
    sdk = make_sdk(server.url(BASE), api_key, **kwargs)
    await probe(sdk)
    req = server.single()
    assert (req.method, req.target) == ("GET", PROBE)
    for name, value in expected.items():
        values = req.header_all(name)
        if value is None:
            assert values == [], name
        else:
            assert values == [expected_user_agent() if value is UA else value], name


def test_user_agent_version_is_built_in():
    # The version is part of the module: making an SDK looks nothing up in
    # the installed package metadata.
    code = textwrap.dedent("""
        import sys
        import velmora_sdk._core as core
        core.VelmoraSdk(core.SdkFullConfig(api_key="k"))
        print(sorted(m for m in sys.modules if m.startswith("importlib.metadata")))
        """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         cwd=tempfile.gettempdir(), env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


async def test_every_sent_header_name_is_lower_case(server):
    server.set_default(OK)
    await probe(make_sdk(server.url(BASE), headers={"X-Mixed-Case": "v"}))
    names = server.single().header_names
    sdk_names = [n for n in names if n.lower() in {"accept", "content-type", "user-agent", "x-api-key", "x-mixed-case"}]
    assert sorted(sdk_names) == ["accept", "content-type", "user-agent", "x-api-key", "x-mixed-case"]


# ---------------------------------------------------------------------------
# TLS


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
async def test_https_with_the_test_ca(https_server, host):
    https_server.set_default(OK)
    result = await probe(make_sdk(f"https://{host}:{https_server.port}{BASE}"))
    assert type(result).__name__ == "ShowEndpointResponse"
    req = https_server.single()
    assert req.scheme == "https" and req.header("x-api-key") == "test-key"


@pytest.fixture
def tls_ca_dir(tls_ca_file, tmp_path):
    """A directory holding the test CA, hashed as SSL_CERT_DIR wants it."""
    cert_dir = tmp_path / "certs"
    cert_dir.mkdir()
    (cert_dir / "ca.pem").write_bytes(open(tls_ca_file, "rb").read())
    subprocess.run(["openssl", "rehash", str(cert_dir)], check=True, capture_output=True)
    return str(cert_dir)


async def test_https_with_the_test_ca_from_a_directory(https_server, tls_ca_dir, monkeypatch):
    monkeypatch.delenv("SSL_CERT_FILE")
    monkeypatch.setenv("SSL_CERT_DIR", tls_ca_dir)
    https_server.set_default(OK)
    await probe(make_sdk(https_server.url(BASE)))
    assert https_server.single().target == PROBE


@pytest.fixture
def foreign_ca_file(tmp_path):
    path = tmp_path / "other-ca.pem"
    trustme.CA().cert_pem.write_to_path(str(path))
    return str(path)


@pytest.fixture
def wrong_name_server(tls_ca):
    import ssl

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls_ca.issue_cert("service.example").configure_cert(ctx)
    with ServiceServer(ssl_context=ctx) as srv:
        yield srv


async def test_unknown_ca_is_a_connection_error(https_server, foreign_ca_file, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", foreign_ca_file)
    https_server.set_default(OK)
    with pytest.raises(core.ConnectionError) as info:
        await probe(make_sdk(https_server.url(BASE)))
    assert str(info.value) == f"HTTP error: error sending request for url ({https_server.url(PROBE)})"
    assert https_server.requests == []


async def test_system_store_alone_does_not_trust_the_test_ca(https_server, monkeypatch):
    monkeypatch.delenv("SSL_CERT_FILE")
    https_server.set_default(OK)
    with pytest.raises(core.ConnectionError):
        await probe(make_sdk(https_server.url(BASE)))


async def test_wrong_host_name_is_a_connection_error(wrong_name_server, tls_ca_file, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", tls_ca_file)
    wrong_name_server.set_default(OK)
    with pytest.raises(core.ConnectionError):
        await probe(make_sdk(wrong_name_server.url(BASE)))
    assert wrong_name_server.requests == []


# ---------------------------------------------------------------------------
# Failures and their classes


async def test_connection_refused_is_a_connection_error():
    origin = f"http://127.0.0.1:{free_port()}"
    with pytest.raises(core.ConnectionError) as info:
        await probe(make_sdk(origin + BASE))
    assert str(info.value) == f"HTTP error: error sending request for url ({origin}{PROBE})"
    assert isinstance(info.value, core.HttpError) and info.value.args == (str(info.value),)


@pytest.mark.parametrize(
    "reply",
    [Reply(200, body={}, delay=math.inf), Reply(200, body={}, stall=math.inf)],
    ids=["no-head", "no-body"],
)
async def test_stalling_server_times_out(server, reply):
    server.set_default(reply)
    with pytest.raises(core.TimeoutError) as info:
        await probe(make_sdk(server.url(BASE), timeout_secs=1))
    assert isinstance(info.value, core.HttpError)
    assert not isinstance(info.value, TimeoutError)  # not the built-in class


async def test_zero_timeout_is_a_zero_second_limit(server):
    server.set_default(OK)
    with pytest.raises(core.TimeoutError) as info:
        await probe(make_sdk(server.url(BASE), timeout_secs=0))
    assert str(info.value) == f"HTTP error: error sending request for url ({server.url(PROBE)})"


async def test_connection_cut_without_an_answer_is_an_http_error(server):
    server.set_default(Reply(drop=True))
    with pytest.raises(core.HttpError) as info:
        await probe(make_sdk(server.url(BASE)))
    assert type(info.value) is core.HttpError
    assert str(info.value) == f"HTTP error: error sending request for url ({server.url(PROBE)})"


@pytest.mark.parametrize("scheme", ["file", "ftp", "gopher", "dict", "telnet"])
async def test_only_http_and_https_are_spoken(scheme):
    listener = socket.create_server(("127.0.0.1", 0))
    listener.setblocking(False)
    try:
        base = f"{scheme}://127.0.0.1:{listener.getsockname()[1]}/v0/" if scheme != "file" else "file:///etc/"
        with pytest.raises(core.HttpError) as info:
            await probe(make_sdk(base))
        assert type(info.value) is core.HttpError
        assert str(info.value) == f"HTTP error: builder error for url ({base}endpoints/abc)"
        with pytest.raises(BlockingIOError):
            listener.accept()  # nobody connected
    finally:
        listener.close()


# (reply, exception class, message, attributes)
MAPPING_CASES = [
    (Reply(404, body="not found"), core.ApiError, "API error (status 404 Not Found): not found",
     {"status": 404, "body": "not found"}),
    (Reply(599, body=""), core.ApiError, "API error (status 599 <unknown status code>): ", {"status": 599, "body": ""}),
    (Reply(422, body='{"error":"x"}'), core.ApiError, 'API error (status 422 Unprocessable Entity): {"error":"x"}',
     {"status": 422, "body": '{"error":"x"}'}),
    (Reply(204), core.DecodeError, "Failed to decode response: EOF while parsing a value at line 1 column 0\nBody: ",
     {"body": ""}),
    (Reply(200, body="<html>"), core.DecodeError,
     "Failed to decode response: expected value at line 1 column 1\nBody: <html>", {"body": "<html>"}),
    (Reply(200, body=b"\xffok"), core.DecodeError, None, {"body": "\ufffdok"}),
]


@pytest.mark.parametrize("reply, cls, message, attrs", MAPPING_CASES)
async def test_exception_mapping(server, reply, cls, message, attrs):
    server.set_default(reply)
    sdk = make_sdk(server.url(BASE))
    # An endpoint's reply carries its token secrets and is withheld from a
    # DecodeError; the account's tag list carries none and shows the text.
    with pytest.raises(cls) as info:
        await (sdk.admin.list_tags() if cls is core.DecodeError else probe(sdk))
    exc = info.value
    assert type(exc) is cls and isinstance(exc, core.VelmoraError)
    assert exc.args == (str(exc),)
    if message is not None:
        assert str(exc) == message
    for name, value in attrs.items():
        assert getattr(exc, name) == value
    if cls is core.DecodeError:
        assert not hasattr(exc, "status")
        assert str(exc).startswith("Failed to decode response: ")
        assert str(exc).endswith("\nBody: " + attrs["body"])


# ---------------------------------------------------------------------------
# Proxies


@pytest.mark.parametrize(
    "tls, variable, method",
    [(False, "HTTP_PROXY", "GET"), (False, "http_proxy", "GET"), (False, "ALL_PROXY", "GET"),
     (True, "HTTPS_PROXY", "CONNECT"), (True, "all_proxy", "CONNECT")],
)
async def test_proxy_from_the_environment(make_server, proxy, monkeypatch, tls, variable, method):
    srv = make_server(tls=tls)
    srv.set_default(OK)
    monkeypatch.setenv(variable, proxy.url)
    await probe(make_sdk(srv.url(BASE)))
    assert srv.single().target == PROBE
    asked = proxy.requests
    assert [r.method for r in asked] == [method]
    assert asked[0].target == (f"127.0.0.1:{srv.port}" if tls else srv.url(PROBE))


async def test_no_proxy_bypasses_the_proxy(server, proxy, monkeypatch):
    server.set_default(OK)
    monkeypatch.setenv("HTTP_PROXY", proxy.url)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    await probe(make_sdk(server.url(BASE)))
    assert server.single().target == PROBE
    assert proxy.requests == []


async def test_proxy_variables_are_read_when_the_sdk_is_built(server, proxy, monkeypatch):
    server.set_default(OK)
    sdk = make_sdk(server.url(BASE))
    monkeypatch.setenv("HTTP_PROXY", proxy.url)
    await probe(sdk)
    assert proxy.requests == []


@pytest.mark.parametrize("variable, proxied", [("HTTP_PROXY", False), ("http_proxy", True)])
async def test_under_cgi_only_the_lower_case_http_proxy_counts(server, proxy, monkeypatch, variable, proxied):
    # A CGI request's "Proxy:" header arrives as HTTP_PROXY.
    server.set_default(OK)
    monkeypatch.setenv("REQUEST_METHOD", "GET")
    monkeypatch.setenv(variable, proxy.url)
    await probe(make_sdk(server.url(BASE)))
    assert server.single().target == PROBE
    assert len(proxy.requests) == (1 if proxied else 0)


def https_proxy(ca: trustme.CA, name: str = "127.0.0.1") -> ConnectProxy:
    """An https:// proxy on 127.0.0.1 whose certificate, for `name`, comes
    from `ca`."""
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert(name).configure_cert(ctx)
    return ConnectProxy(ctx)


@pytest.mark.parametrize("trust", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
@pytest.mark.parametrize("tls", [False, True], ids=["to-http", "to-https"])
async def test_an_https_proxy_is_verified_with_the_configured_trust(
        make_server, tls_ca, tls_ca_file, tls_ca_dir, monkeypatch, trust, tls):
    srv = make_server(tls=tls)
    srv.set_default(OK)
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.setenv(trust, tls_ca_file if trust == "SSL_CERT_FILE" else tls_ca_dir)
    with https_proxy(tls_ca) as px:
        monkeypatch.setenv("HTTPS_PROXY" if tls else "HTTP_PROXY", px.url)
        await probe(make_sdk(srv.url(BASE)))
        asked = px.requests
    assert srv.single().target == PROBE
    assert [r.method for r in asked] == ["CONNECT" if tls else "GET"]


@pytest.mark.parametrize("cert", ["another-ca", "another-name"])
@pytest.mark.parametrize("tls", [False, True], ids=["to-http", "to-https"])
async def test_an_https_proxy_that_fails_verification_gets_nothing(make_server, tls_ca, tls_ca_file, monkeypatch,
                                                                    tls, cert):
    srv = make_server(tls=tls)
    srv.set_default(OK)
    monkeypatch.setenv("SSL_CERT_FILE", tls_ca_file)
    with https_proxy(trustme.CA()) if cert == "another-ca" else https_proxy(tls_ca, "proxy.example") as px:
        monkeypatch.setenv("HTTPS_PROXY" if tls else "HTTP_PROXY", px.url)
        with pytest.raises(core.ConnectionError) as info:
            await probe(make_sdk(srv.url(BASE)))
        asked = px.requests
    assert str(info.value) == f"HTTP error: error sending request for url ({srv.url(PROBE)})"
    assert asked == [] and srv.requests == []


# road: (a call of the SDK to the server at `base`, its request's path as
# an error message shows it: an RPC endpoint's path is left out)
PROXIED_ROADS = {
    "admin": (lambda base: probe(make_sdk(base + BASE)), PROBE),
    "json-rpc": (lambda base: core.VelmoraSdk(core.SdkFullConfig(rpc=core.RpcConfig(endpoint_url=base + "/rpc")))
                 .rpc.call("eth_blockNumber"), "/\u2026"),
}


@pytest.mark.parametrize("refusal", list(REFUSALS))
@pytest.mark.parametrize("road", list(PROXIED_ROADS))
async def test_a_proxy_that_makes_no_tunnel_fails_the_call_with_connection_error(monkeypatch, road, refusal):
    # A SOCKS reply that refuses the connection, or a CONNECT read and left
    # unanswered: no connection to the server, nothing of the request sent.
    call, path = PROXIED_ROADS[road]
    proxy = REFUSALS[refusal]
    with RawServer(lambda conn: None, 10) as origin, RawServer(proxy.refuse, 10) as px:
        monkeypatch.setenv("HTTPS_PROXY", f"{proxy.scheme}://127.0.0.1:{px.port}")
        base = f"https://127.0.0.1:{origin.port}"
        with pytest.raises(core.VelmoraError) as info:
            await asyncio.wait_for(call(base), 30)
    assert type(info.value) is core.ConnectionError, f"{type(info.value).__name__}: {info.value}"
    assert str(info.value) == f"HTTP error: error sending request for url ({base}{path})"
    assert (px.connections, origin.connections) == (1, 0)


@pytest.mark.parametrize("refusal", list(REFUSALS))
async def test_a_proxy_refusal_after_the_request_was_written_is_not_a_connection_error(monkeypatch, tls, refusal):
    # The first call leaves its tunnelled connection in the pool. The second
    # call's GET is written on it and read, and the server closes without an
    # answer: libcurl sends the GET again on a new connection, which the proxy
    # refuses. The request reached the server: HttpError.
    proxy = REFUSALS[refusal]
    answer = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"

    def serve_origin(conn):
        conn.start_tls(tls)
        if conn.read_request() and conn.send(answer):
            conn.read_request()

    order = itertools.count()
    with RawServer(serve_origin, 10) as origin:
        def serve_proxy(conn):
            if next(order) == 0:
                proxy.tunnel(conn, origin.port)
            else:
                proxy.refuse(conn)

        with RawServer(serve_proxy, 10) as px:
            monkeypatch.setenv("HTTPS_PROXY", f"{proxy.scheme}://127.0.0.1:{px.port}")
            sdk = make_sdk(f"https://127.0.0.1:{origin.port}{BASE}")
            await asyncio.wait_for(probe(sdk), 30)
            with pytest.raises(core.VelmoraError) as info:
                await asyncio.wait_for(probe(sdk), 30)
    assert type(info.value) is core.HttpError, f"{type(info.value).__name__}: {info.value}"
    assert (px.connections, origin.connections, len(origin.received)) == (2, 1, 2)


# ---------------------------------------------------------------------------
# Redirects


async def test_same_origin_redirect_is_followed(server):
    server.route("GET", PROBE, Reply(302, headers={"Location": "/v0/moved?x=1"}))
    server.route("GET", "/v0/moved", Reply(200, body={"error": "moved"}))
    result = await probe(make_sdk(server.url(BASE)))
    assert result.error == "moved"
    first, second = server.requests
    assert second.target == "/v0/moved?x=1"
    assert second.header("x-api-key") == "test-key"


# A write and what it sends where it is first sent: (call on the SDK, method,
# target, body, reply at the redirect's target, the call's result from it).
ENDPOINT = {"id": "e1", "chain": "ethereum", "network": "mainnet", "http_url": "https://h"}
REDIRECTED_WRITES = [
    pytest.param(lambda sdk: sdk.admin.archive_endpoint("e1"), "DELETE", "/v0/endpoints/e1", b"",
                 Reply(204), None, id="delete"),
    pytest.param(lambda sdk: sdk.admin.update_endpoint("e1", label="x"), "PATCH", "/v0/endpoints/e1",
                 b'{"label":"x"}', Reply(200, body={}), None, id="patch"),
    pytest.param(lambda sdk: sdk.admin.update_request_filter("e1", "f1", method=["eth_call"]), "PUT",
                 "/v0/endpoints/e1/security/request_filters/f1", b'{"method":["eth_call"]}', Reply(200, body={}),
                 None, id="put"),
    pytest.param(lambda sdk: sdk.admin.create_tag("e1", "prod"), "POST", "/v0/endpoints/e1/tags",
                 b'{"label":"prod"}', Reply(201, body={}), None, id="post"),
    pytest.param(lambda sdk: sdk.admin.create_endpoint(chain="ethereum"), "POST", "/v0/endpoints",
                 b'{"chain":"ethereum"}', Reply(201, body={"data": ENDPOINT}), lambda out: out.data.id == "e1",
                 id="post-result"),
    pytest.param(lambda sdk: sdk.rpc.call("eth_blockNumber"), "POST", "/rpc",
                 b'{"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]}',
                 Reply(200, body={"jsonrpc": "2.0", "id": 1, "result": "0x1"}), lambda out: out == "0x1",
                 id="json-rpc"),
]


# The statuses met on the way, and whether the last request is the write
# itself (else a GET without a body). A 301 or 302 says the request was not
# carried out where it was sent, as a 307 or 308 does: the same method and
# body go to the new place. Only a 303 (carried out, the result is there)
# turns it into a GET.
@pytest.mark.parametrize("statuses, resent", [
    ((301,), True), ((302,), True), ((307,), True), ((308,), True), ((303,), False),
    ((302, 301), True), ((301, 303), False),
], ids=lambda v: "-".join(map(str, v)) if isinstance(v, tuple) else ("same" if v else "get"))
@pytest.mark.parametrize("call, method, target, body, answer, result", REDIRECTED_WRITES)
async def test_redirect_of_a_write(server, statuses, resent, call, method, target, body, answer, result):
    hops = [target] + [f"/moved/{i}{target}" for i in range(1, len(statuses) + 1)]
    for status, here, there in zip(statuses, hops, hops[1:]):
        server.route("*", here, Reply(status, body="not here", headers={"Location": there}))
    server.route("*", hops[-1], answer)
    sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="test-key", admin=core.AdminConfig(base_url=server.url(BASE)),
                                             rpc=core.RpcConfig(endpoint_url=server.url("/rpc"))))
    out = await call(sdk)
    assert out is None if result is None else result(out)
    seen = [(r.method, r.path, r.body) for r in server.requests]
    assert seen[0] == (method, target, body)
    assert seen[-1] == ((method, hops[-1], body) if resent else ("GET", hops[-1], b""))
    assert [path for _, path, _ in seen] == hops
    if target.startswith("/v0/"):
        assert all(r.header("x-api-key") == "test-key" for r in server.requests)


@pytest.mark.parametrize("status", [301, 302])
@pytest.mark.parametrize("call, method, target, body, answer, result",
                         [w for w in REDIRECTED_WRITES if w.values[5] is None])
async def test_a_redirected_write_refused_at_its_new_place_fails(server, status, call, method, target, body, answer,
                                                           result):
    # The new place serves reads but refuses this write: the call fails with
    # that refusal, never succeeds on a GET's answer.
    server.route("*", target, Reply(status, headers={"Location": "/moved" + target}))
    server.route("GET", "/moved" + target, Reply(200, body={}))
    server.route(method, "/moved" + target, Reply(404, body="no such endpoint"))
    with pytest.raises(core.ApiError) as info:
        await call(make_sdk(server.url(BASE)))
    assert (info.value.status, info.value.body) == (404, "no such endpoint")
    assert [(r.method, r.body) for r in server.requests] == [(method, body)] * 2


@pytest.mark.parametrize("timeout_secs", [10**10, 10**12, 2**62, 2**63 - 1])
async def test_very_large_timeouts_survive_a_redirect(server, timeout_secs):
    server.route("GET", PROBE, Reply(302, headers={"Location": "/v0/moved"}))
    server.route("GET", "/v0/moved", OK)
    await probe(make_sdk(server.url(BASE), timeout_secs=timeout_secs))
    assert len(server.requests) == 2


@pytest.mark.parametrize("tls_target", [False, True])
async def test_other_origin_is_not_followed(make_server, tls_target):
    home, other = make_server(), make_server(tls=tls_target)
    other.set_default(OK)
    home.set_default(Reply(307, body="elsewhere", headers={"Location": other.url(PROBE)}))
    with pytest.raises(core.ApiError) as info:
        await probe(make_sdk(home.url(BASE)))
    assert info.value.status == 307 and info.value.body == "elsewhere"
    assert other.requests == []


async def test_https_to_http_is_not_followed(make_server):
    home = make_server(tls=True)
    plain = make_server()
    plain.set_default(OK)
    home.set_default(Reply(301, headers={"Location": f"http://127.0.0.1:{home.port}/v0/x"}))
    with pytest.raises(core.ApiError):
        await probe(make_sdk(home.url(BASE)))
    assert len(home.requests) == 1


async def test_redirect_loop_ends_after_ten_follows(server):
    server.set_default(Reply(302, headers={"Location": PROBE}))
    with pytest.raises(core.HttpError) as info:
        await probe(make_sdk(server.url(BASE)))
    assert type(info.value) is core.HttpError
    assert str(info.value) == f"HTTP error: error following redirect for url ({server.url(PROBE)})"
    assert len(server.requests) == 11


# ---------------------------------------------------------------------------
# Cancellation and futures


class HoldingServer:
    """Accepts connections, reads one request head and never answers; notes
    when the client closes its end."""

    def __init__(self) -> None:
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.port = self.sock.getsockname()[1]
        self.received = threading.Event()
        self.closed_by_client = threading.Event()
        self._conns: list[socket.socket] = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        self._conns.append(conn)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        self.received.set()
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        self.closed_by_client.set()

    def close(self) -> None:
        # Ends the serving thread's accept or read before the sockets close:
        # a descriptor closed under a blocked read may be reused by the next
        # test's socket, whose bytes that read would then take.
        for s in (self.sock, *self._conns):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(5)
        self.sock.close()
        for c in self._conns:
            c.close()


@pytest.fixture
def holding_server():
    srv = HoldingServer()
    yield srv
    srv.close()


async def test_cancelled_call_drops_its_connection_and_delivers_nothing(holding_server, capfd):
    loop = asyncio.get_running_loop()
    loop_errors = []
    loop.set_exception_handler(lambda _loop, ctx: loop_errors.append(ctx))
    sdk = make_sdk(f"http://127.0.0.1:{holding_server.port}{BASE}")
    fut = probe(sdk)
    assert isinstance(fut, asyncio.Future) and fut.get_loop() is loop

    async def waiter():
        return await fut

    task = asyncio.create_task(waiter())
    assert await asyncio.to_thread(holding_server.received.wait, 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert fut.cancelled()
    assert await asyncio.to_thread(holding_server.closed_by_client.wait, 10)
    await asyncio.sleep(0.2)
    gc.collect()
    assert loop_errors == []
    out, err = capfd.readouterr()
    assert err == "" and out == ""


async def test_cancelled_before_sending_and_mass_cancellation_leave_the_client_usable(server, capfd):
    loop = asyncio.get_running_loop()
    loop_errors = []
    loop.set_exception_handler(lambda _loop, ctx: loop_errors.append(ctx))
    answered = []  # the requests the server has answered, each after half a second

    async def slowly(rec):
        await asyncio.sleep(0.5)
        answered.append(rec)
        return Reply(200, body={})

    server.set_default(slowly)
    admin = make_sdk(server.url(BASE)).admin
    first = admin.show_endpoint("x")
    first.cancel()  # before the runtime even started it
    futs = [admin.show_endpoint(f"c{i}") for i in range(200)]
    await server.wait_for(50)
    for f in futs:
        f.cancel()
    # Nothing is looked at before every request that reached the server was
    # answered: a cancelled call's answer would be on its way by then.
    deadline = time.monotonic() + 30
    while len(answered) < len(server.requests) and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert len(answered) == len(server.requests)
    assert all(f.cancelled() for f in [first, *futs])
    server.set_default(OK)
    assert type(await admin.show_endpoint("after")).__name__ == "ShowEndpointResponse"
    assert loop_errors == []
    assert capfd.readouterr() == ("", "")


async def test_timeout_while_connecting_is_a_timeout(holding_server):
    # The server accepts the connection and never answers the TLS handshake.
    sdk = make_sdk(f"https://127.0.0.1:{holding_server.port}{BASE}", timeout_secs=1)
    with pytest.raises(core.TimeoutError):
        await probe(sdk)


@pytest.mark.parametrize("idle, reused", [(None, True), (0, False)])
async def test_connection_reuse_follows_the_idle_limit(server, idle, reused):
    server.set_default(OK)
    sdk = make_sdk(server.url(BASE), pool_max_idle_per_host=idle) if idle is not None else make_sdk(server.url(BASE))
    for _ in range(3):
        await probe(sdk)
    ports = {r.peer for r in server.requests}
    assert (len(ports) == 1) is reused and len(server.requests) == 3


async def test_call_never_awaited_is_still_sent(server):
    server.set_default(OK)
    probe(make_sdk(server.url(BASE)))  # future dropped at once
    gc.collect()
    reqs = await server.wait_for(1)
    assert reqs[0].target == PROBE


def test_call_outside_a_running_loop_raises_at_once(server):
    server.set_default(OK)
    admin = make_sdk(server.url(BASE)).admin
    with pytest.raises(RuntimeError):
        admin.show_endpoint("abc")
    with pytest.raises(RuntimeError):
        admin.get_endpoints()
    # A call made afterwards, in a loop, is the only one the server sees.
    async def after():
        return await admin.show_endpoint("after")

    asyncio.run(after())
    assert [r.target for r in server.requests] == ["/v0/endpoints/after"]


async def test_thousand_concurrent_calls_all_complete(server):
    server.set_default(lambda rec: Reply(200, body={"error": rec.path}))
    admin = make_sdk(server.url(BASE)).admin
    ids = [f"c{i}" for i in range(1000)]
    results = await asyncio.wait_for(asyncio.gather(*(admin.show_endpoint(i) for i in ids)), 60)
    assert [r.error for r in results] == [f"/v0/endpoints/{i}" for i in ids]
    assert sorted(r.path for r in server.requests) == sorted(f"/v0/endpoints/{i}" for i in ids)


async def test_small_and_large_replies_decode_alike_side_by_side(server):
    # Replies up to 64 KiB are decoded on the I/O thread that received them,
    # larger ones on a worker; mixed in flight, each call gets its own.
    sizes = [0, 65536 - len('{"error":""}'), 65536 - len('{"error":""}') + 1, 1 << 20]
    server.set_default(lambda rec: Reply(200, body={"error": "x" * sizes[int(rec.path.rsplit("s", 1)[1])]}))
    admin = make_sdk(server.url(BASE)).admin
    calls = [f"s{i % len(sizes)}" for i in range(24)]
    results = await asyncio.wait_for(asyncio.gather(*(admin.show_endpoint(c) for c in calls)), 60)
    assert [len(r.error) for r in results] == [sizes[int(c[1:])] for c in calls]


HOLDS = (1.5, 3, 6, 12)  # seconds the loop is held, one round after another


async def test_large_results_arriving_together_leave_the_loop_turns_between_them(server, capfd):
    # Sixteen large results wait in the loop's queue together (the loop is
    # held while they arrive). They are delivered over several turns of the
    # loop, with other callbacks running in between; small results asked for
    # after the hold are delivered too, and every future completes once,
    # with its own value. Results are delivered in the order they arrived,
    # so the large ones waited together only if all of them complete before
    # the first small one; a round where a small one came first held the
    # loop too briefly for this machine, and the next holds it longer.
    loop = asyncio.get_running_loop()
    loop_errors = []
    loop.set_exception_handler(lambda _loop, ctx: loop_errors.append(ctx))
    logs = large_result_replies(server)
    rpc = core.VelmoraSdk(core.SdkFullConfig(api_key="k", rpc=core.RpcConfig(endpoint_url=server.url("/rpc")))).rpc

    for hold in HOLDS:
        clock = {"turn": 0, "ticking": True}

        def tick(clock=clock):
            clock["turn"] += 1
            if clock["ticking"]:
                loop.call_soon(tick)

        completed = []  # (kind, tag, the loop turn its done-callback ran in), in the order they ran
        large = [rpc.call("eth_getLogs", [i]) for i in range(16)]
        for i, f in enumerate(large):
            f.add_done_callback(lambda _f, i=i: completed.append(("large", i, clock["turn"])))
        time.sleep(hold)  # the loop is held while the replies arrive and are decoded
        loop.call_soon(tick)
        small = [rpc.call("eth_blockNumber", [100 + i]) for i in range(32)]
        for i, f in enumerate(small):
            f.add_done_callback(lambda _f, i=i: completed.append(("small", 100 + i, clock["turn"])))
        results = await asyncio.wait_for(asyncio.gather(*large, *small), 60)
        clock["ticking"] = False

        for i, r in enumerate(results[:16]):
            assert r[0] == {"tag": i} and len(r) == len(logs) + 1
            assert r[1] == logs[0] and r[-1] == logs[-1]
        assert results[16:] == [["small", 100 + i] for i in range(32)]
        assert sorted(tag for kind, tag, _ in completed if kind == "large") == list(range(16))
        turns = {t for kind, _, t in completed if kind == "large"}
        assert len(turns) > 1, "all sixteen results were delivered in one callback"
        if [kind for kind, _, _ in completed] == ["large"] * 16 + ["small"] * 32:
            break  # they waited together
    else:
        pytest.fail("the large results never waited in the loop's queue together")
    await asyncio.sleep(0.1)
    assert loop_errors == []
    assert capfd.readouterr() == ("", "")


def test_loops_on_several_threads_each_get_their_own_results(server):
    server.set_default(lambda rec: Reply(200, body={"error": rec.path}, delay=0.01))
    admin = make_sdk(server.url(BASE)).admin
    outcomes: dict[int, tuple] = {}

    def run(n: int) -> None:
        async def main():
            loop = asyncio.get_running_loop()
            futs = [admin.show_endpoint(f"t{n}-{i}") for i in range(50)]
            callback_threads = set()
            for f in futs:
                assert f.get_loop() is loop
                f.add_done_callback(lambda _f: callback_threads.add(threading.get_ident()))
            results = await asyncio.gather(*futs)
            return [r.error for r in results], callback_threads

        outcomes[n] = (threading.get_ident(), asyncio.run(main()))

    threads = [threading.Thread(target=run, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(outcomes) == [0, 1, 2, 3]
    for n, (ident, (errors, callback_threads)) in outcomes.items():
        assert errors == [f"/v0/endpoints/t{n}-{i}" for i in range(50)]
        assert callback_threads == {ident}


# ---------------------------------------------------------------------------
# Fresh interpreters: shutdown with calls in flight, first calls racing

SCRIPT_HEAD = """
import asyncio, sys, threading, time
import velmora_sdk._core as core
sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=sys.argv[1])))
admin = sdk.admin
"""

SHUTDOWN_SCRIPTS = {
    # Not a shutdown case: the very first calls of the process come from eight
    # threads at once, so they race to build the runtime.
    "first-calls-from-threads": """
barrier = threading.Barrier(8)
counts = []
def worker(n):
    async def main():
        barrier.wait()
        results = await asyncio.gather(*(admin.show_endpoint(f"{n}-{i}") for i in range(20)))
        counts.append(len(results))
    asyncio.run(main())
threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
for t in threads: t.start()
for t in threads: t.join()
assert counts == [20] * 8, counts
print("done")
""",
    # asyncio.run returns while 100 calls wait on the server; the interpreter exits.
    "exit-after-run": """
async def main():
    global futs
    futs = [admin.show_endpoint(str(i)) for i in range(100)]
    await asyncio.sleep(0.3)
asyncio.run(main())
print("done")
""",
    # The loop is closed with calls in flight; their answers arrive afterwards.
    "closed-loop": """
loop = asyncio.new_event_loop()
async def start():
    return [admin.show_endpoint(str(i)) for i in range(100)]
futs = loop.run_until_complete(start())
loop.run_until_complete(asyncio.sleep(0.1))
loop.close()
time.sleep(1.5)
del futs, loop
import gc; gc.collect()
async def again():
    return await admin.show_endpoint("again")
assert type(asyncio.run(again())).__name__ == "ShowEndpointResponse"
print("done")
""",
    # A daemon thread's loop still has calls in flight when the interpreter finalises;
    # answers keep arriving during shutdown.
    "exit-with-daemon-loop": """
def worker():
    async def main():
        futs = [admin.show_endpoint(str(i)) for i in range(100)]
        await asyncio.gather(*futs, return_exceptions=True)
        await asyncio.sleep(60)
    asyncio.run(main())
threading.Thread(target=worker, daemon=True).start()
time.sleep(0.45)
print("done")
""",
}


@pytest.mark.parametrize("name", sorted(SHUTDOWN_SCRIPTS))
def test_shutdown_with_calls_in_flight(server, name):
    # Answers trickle in from 0.3 s to 0.8 s after each request.
    counter = iter(range(10**6))
    server.set_default(lambda rec: Reply(200, body={}, delay=0.3 + (next(counter) % 100) * 0.005))
    script = SCRIPT_HEAD + textwrap.dedent(SHUTDOWN_SCRIPTS[name])
    # Away from the source tree, with this process's import path, so the
    # child loads the same built module.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", script, server.url(BASE)], capture_output=True, text=True,
                          timeout=60, env=env, cwd=tempfile.gettempdir())
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"
    assert "Fatal" not in proc.stderr and "Segmentation" not in proc.stderr
