"""An HTTP/1.1 answer framed by neither a length nor chunks ends where its
connection ends, and over TLS that end is the server's only once its
close_notify alert was read: a bare FIN may be a server that died mid-body,
or anyone on the path. Such an answer is delivered only after the alert, on
every libcurl (before 8.14.1 libcurl itself takes the FIN as the end), and
is a cut answer otherwise: HttpError, and PaymentIndeterminateError on a
paid road. The same holds inside an HTTPS proxy's tunnel (the server's
alert counts) and for an http:// URL answered by an HTTPS proxy (the
proxy's alert counts). The section of RFC 9112 that says so binds no HTTP
version: an HTTP/1.0 answer is judged alike. Of the alerts the server
sends, only close_notify counts: a warning such as TLS 1.3's
user_canceled before a bare FIN leaves the answer cut. A peer scripted byte
by byte over TLS (ALPN http/1.1) plays each service.

The alert is watched through the OpenSSL the module loads. Where the
libcurl loaded speaks TLS through another library (GnuTLS, wolfSSL; for a
MultiSSL libcurl, the backend it names without brackets), every answer
framed by the close is cut, notified or not, and nothing else goes wrong.
VELMORA_TLS_LIBCURLS names folders of such libcurl builds (colon-separated,
each holding libcurl.so.4, as scripts/with-libcurl.sh leaves them with
LIBCURL_TLS): this file then runs again in a child on each, once for every
TLS backend it offers (CURL_SSL_BACKEND). Without it, that test skips."""
import ctypes
import functools
import json
import os
import signal
import ssl
import subprocess
import sys

import pytest
import trustme

import velmora_sdk._core as core
from fixtures.raw import APPLICATION_DATA, RawServer, sealing
from test_body_framing import ROADS, Road, peer
from test_connection_hazards import PEER_TIMEOUT, bounded
from test_paid_never_written import CHALLENGE

# Bodies of about 3,000 bytes, so that half of one is a real part of it.
LONG_RESULT = "0x" + "5a" * 1500
RPC_BODY = b'{"jsonrpc":"2.0","id":1,"result":"%s"}' % LONG_RESULT.encode()
ERROR_BODY = b'{"error":"no such endpoint","detail":"%s"}' % (b"x" * 2950)


def equals(value):
    def check(outcome):
        assert outcome == value, outcome
    return check


def api_error(outcome):
    assert isinstance(outcome, core.ApiError), outcome
    assert (outcome.status, outcome.body) == (404, ERROR_BODY.decode())


TLS_ROADS = {
    "admin-404": Road(ROADS["admin-404"].call, b"404 Not Found", ERROR_BODY, api_error),
    "rpc": Road(ROADS["rpc"].call, b"200 OK", RPC_BODY, equals(LONG_RESULT)),
    "x402-paid": Road(ROADS["x402-paid"].call, b"200 OK", RPC_BODY, equals(LONG_RESULT), free=1, paid=True),
    "drawdown-paid": Road(ROADS["drawdown-paid"].call, b"200 OK", RPC_BODY, equals(LONG_RESULT), paid=True),
}

# How the server ends its answer: (the part of the body sent, whether the
# close_notify goes before the FIN, whether the answer is whole).
ENDINGS = {
    "close-notify": (1, True, True),
    "fin-after-the-whole-body": (1, False, False),
    "fin-mid-body": (2, False, False),
}


class _CurlInfo(ctypes.Structure):
    _fields_ = [("age", ctypes.c_int), ("version", ctypes.c_char_p), ("version_num", ctypes.c_uint),
                ("host", ctypes.c_char_p), ("features", ctypes.c_int), ("ssl_version", ctypes.c_char_p)]


@functools.cache
def close_notify_counts():
    """Whether the loaded libcurl speaks TLS through OpenSSL, the release
    Python's ssl loaded too (the module's): the one TLS library libcurl
    names without brackets. Asked once a call was made, when a MultiSSL
    libcurl has chosen its backend."""
    lib = ctypes.CDLL("libcurl.so.4")
    lib.curl_version_info.restype = ctypes.POINTER(_CurlInfo)
    named = (lib.curl_version_info(10).contents.ssl_version or b"").decode().split()
    in_use = [name for name in named if not name.startswith("(")]
    return in_use == ["OpenSSL/" + ssl.OPENSSL_VERSION.split()[1]]


@pytest.fixture
def http11_tls(tls_ca: trustme.CA, tls_ca_file: str, monkeypatch: pytest.MonkeyPatch) -> ssl.SSLContext:
    """A server's TLS that offers HTTP/1.1 alone; the SDKs trust its CA."""
    monkeypatch.setenv("SSL_CERT_FILE", tls_ca_file)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls_ca.issue_cert("127.0.0.1").configure_cert(ctx)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def close_delimited(road, ending, ctx, version=b"HTTP/1.1"):
    """The server's script: the first `road.free` requests get the 402
    challenge (framed by its length), the next one the answer with
    `Connection: close` and no length, its status line of `version`, ended
    as `ending` says."""
    part, notify, _ = ENDINGS[ending]
    answer = b"%s %s\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n%s" % (
        version, road.status, road.body[:len(road.body) // part])
    return peer(road, answer, "close-notify" if notify else "fin", False, ctx)


def judge(road, whole, outcome):
    """`whole`: whether the server ended the answer with its close_notify
    after the whole body."""
    if whole and close_notify_counts():
        road.whole(outcome)
    else:
        assert type(outcome) is road.cut_error(), outcome
        if whole and not road.paid:  # libcurl ended it cleanly: the SDK's own refusal
            assert str(outcome) == "HTTP error: error decoding response body", outcome
    assert "sess-secret" not in str(outcome)


async def outcome_of(road, raw):
    try:
        return await bounded(road.call(raw))
    except core.VelmoraError as e:
        return e


@pytest.mark.parametrize("version", [b"HTTP/1.1", b"HTTP/1.0"], ids=bytes.decode)
@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("road_name", list(TLS_ROADS))
async def test_an_answer_framed_by_the_close_is_whole_only_with_close_notify(http11_tls, road_name, ending, version):
    road = TLS_ROADS[road_name]
    with RawServer(close_delimited(road, ending, http11_tls, version), timeout=PEER_TIMEOUT, scheme="https") as raw:
        judge(road, ENDINGS[ending][2], await outcome_of(road, raw))


def tunnel_to(port, ctx):
    """An HTTPS proxy's script: a CONNECT is tunnelled to `port`; once the
    server's end closes, the proxy ends its own TLS with its close_notify,
    whatever the server did."""
    def serve(conn):
        conn.start_tls(ctx)
        conn.read_head()
        conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
        conn.relay(port)
        conn.close_notify()
    return serve


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("road_name", ["admin-404", "x402-paid"])
async def test_inside_an_https_proxy_tunnel_the_servers_close_notify_counts(
        http11_tls, monkeypatch, road_name, ending):
    road = TLS_ROADS[road_name]
    with RawServer(close_delimited(road, ending, http11_tls), timeout=PEER_TIMEOUT, scheme="https") as raw, \
            RawServer(tunnel_to(raw.port, http11_tls), timeout=PEER_TIMEOUT, scheme="https") as proxy:
        monkeypatch.setenv("HTTPS_PROXY", proxy.url(""))
        judge(road, ENDINGS[ending][2], await outcome_of(road, raw))
        assert [r.split(b" ")[0] for r in proxy.received] == [b"CONNECT"] * (road.free + 1)


@pytest.mark.parametrize("ending", list(ENDINGS))
async def test_an_https_proxy_that_answers_an_http_url_is_judged_by_its_own_close_notify(
        http11_tls, monkeypatch, ending):
    # The proxy is the peer here: it reads the request for the http:// URL
    # and answers it itself.
    road = TLS_ROADS["admin-404"]
    with RawServer(close_delimited(road, ending, http11_tls), timeout=PEER_TIMEOUT) as raw:
        monkeypatch.setenv("HTTP_PROXY", raw.url("", scheme="https"))
        judge(road, ENDINGS[ending][2], await outcome_of(road, raw))
        assert raw.received[0].startswith(b"GET http://127.0.0.1:%d/admin/" % raw.port)


@pytest.mark.parametrize("ending", list(ENDINGS))
async def test_a_pooled_connection_is_judged_by_its_own_close_notify(http11_tls, ending):
    # The first answer keeps the connection; the second, on it, is framed by
    # the close.
    part, notify, whole = ENDINGS[ending]
    framed = b"HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n\r\n%s" % (len(ERROR_BODY), ERROR_BODY)

    def serve(conn):
        conn.start_tls(http11_tls)
        if not (conn.read_request() and conn.send(framed) and conn.read_request()):
            return
        conn.send(b"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n%s" % ERROR_BODY[:len(ERROR_BODY) // part])
        if notify:
            conn.close_notify()

    road = TLS_ROADS["admin-404"]
    with RawServer(serve, timeout=PEER_TIMEOUT, scheme="https") as raw:
        admin = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=raw.url("/admin/")))
                                ).admin
        for first in (True, False):
            try:
                outcome = await bounded(admin.show_endpoint("abc"))
            except core.VelmoraError as e:
                outcome = e
            if first:
                api_error(outcome)
            else:
                judge(road, whole, outcome)
        assert raw.connections == 1


# Alerts the server writes after the whole answer, before a bare FIN, as
# (level, description): 1 warning, 0 close_notify, 90 user_canceled (TLS
# 1.3 has no other warning); and whether the answer is then whole.
ALERTS = {
    "close-notify": ([(1, 0)], True),
    "user-canceled": ([(1, 90)], False),
    "user-canceled-then-close-notify": ([(1, 90), (1, 0)], True),
}


@pytest.fixture
def sealing_tls(http11_tls, tmp_path):
    """`http11_tls` for a peer that writes its own TLS 1.3 records."""
    return sealing(http11_tls, str(tmp_path))


def alerting(road, alerts, ctx):
    """`close_delimited`'s script over TLS 1.3 records sealed by the peer:
    the whole answer, then the alerts `alerts` names, then the FIN."""
    seen = []
    answer = b"HTTP/1.1 %s\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n%s" % (
        road.status, road.body)

    def serve(conn):
        conn.start_tls_sealing(ctx)
        if not conn.read_request():
            return
        seen.append(1)
        if len(seen) <= road.free:
            conn.send_sealed(APPLICATION_DATA, CHALLENGE)
            return
        conn.send_sealed(APPLICATION_DATA, answer)
        for level, description in ALERTS[alerts][0]:
            conn.send_alert(level, description)

    return serve


@pytest.mark.parametrize("alerts", list(ALERTS))
@pytest.mark.parametrize("road_name", ["admin-404", "x402-paid"])
async def test_of_the_alerts_read_only_close_notify_ends_the_answer(sealing_tls, road_name, alerts):
    # The close_notify rows show the peer's own records read as the
    # server's: the answer and the alert both.
    road = TLS_ROADS[road_name]
    with RawServer(alerting(road, alerts, sealing_tls), timeout=PEER_TIMEOUT, scheme="https") as raw:
        judge(road, ALERTS[alerts][1], await outcome_of(road, raw))


LIBCURLS = [path for path in os.environ.get("VELMORA_TLS_LIBCURLS", "").split(":") if path]

# Run in a child with the libcurl of LD_LIBRARY_PATH: the libcurl the
# module loaded, its TLS library as named, and the backends it offers.
PROBE = """
import ctypes, json, os
import velmora_sdk._core
with open("/proc/self/maps") as maps:
    loaded = sorted({os.path.realpath(line.split()[-1]) for line in maps if "/libcurl" in line})

class Backend(ctypes.Structure):
    _fields_ = [("id", ctypes.c_int), ("name", ctypes.c_char_p)]

lib = ctypes.CDLL("libcurl.so.4")
lib.curl_version.restype = ctypes.c_char_p
listed = ctypes.POINTER(ctypes.POINTER(Backend))()
lib.curl_global_sslset(-1, None, ctypes.byref(listed))
backends = []
while listed and listed[len(backends)]:
    backends.append(listed[len(backends)].contents.name.decode())
print(json.dumps({"loaded": loaded, "version": lib.curl_version().decode(), "backends": backends}))
"""


def child_env(folder, **more):
    env = {**os.environ, **more}
    env.pop("VELMORA_TLS_LIBCURLS")
    env["LD_LIBRARY_PATH"] = ":".join(filter(None, [folder, os.environ.get("LD_LIBRARY_PATH")]))
    return env


@pytest.mark.skipif(not LIBCURLS, reason="VELMORA_TLS_LIBCURLS names no libcurl on another TLS library")
@pytest.mark.parametrize("folder", LIBCURLS)
def test_on_a_libcurl_on_another_tls_library_every_answer_framed_by_the_close_is_cut(folder):
    probe = subprocess.run([sys.executable, "-c", PROBE], env=child_env(folder), capture_output=True, text=True,
                           timeout=60)
    assert probe.returncode == 0, probe.stderr
    found = json.loads(probe.stdout)
    assert found["loaded"] == [os.path.realpath(os.path.join(folder, "libcurl.so.4"))], found
    assert found["backends"], found
    failed = []
    for backend in found["backends"]:
        run = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__, "-k", "not another_tls"],
            env=child_env(folder, CURL_SSL_BACKEND=backend), capture_output=True, text=True, timeout=600,
            cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        if run.returncode < 0:
            failed.append(f"{backend}: killed by {signal.Signals(-run.returncode).name}\n{run.stdout[-3000:]}")
        elif run.returncode != 0:
            failed.append(f"{backend}: exit {run.returncode}\n{run.stdout[-6000:]}")
    assert not failed, f"{found['version']}\n" + "\n".join(failed)
