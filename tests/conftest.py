"""Shared fixtures: loopback servers that play the platform's services.

    server          a started ServiceServer over HTTP on 127.0.0.1
    https_server    the same over HTTPS with a certificate of the test CA for
                    127.0.0.1 and localhost; SSL_CERT_FILE names the CA for the
                    test, so the SDK trusts it and nothing else is needed
    make_server     factory for more servers in one test (several origins):
                    make_server() or make_server(tls=True)
    proxy           a started ConnectProxy (CONNECT and forwarding)
    tls_ca          the session's test CA (trustme.CA)
    tls_ca_file     path of that CA's certificate in PEM
    client_ssl_context  an ssl.SSLContext trusting the test CA, for clients
                    other than the SDK (aiohttp, httpx) in tests and benchmarks

Every test starts without proxy variables, SSL_CERT_FILE / SSL_CERT_DIR and
VL_SDK__* variables, so the machine's environment cannot leak into it; a test
sets what it needs with monkeypatch.
"""

from __future__ import annotations

import os
import resource
import ssl
from typing import Callable, Iterator

import pytest
import trustme

from fixtures import ConnectProxy, ServiceServer

# Children that tests start run in other folders (a test's temporary one):
# a relative LD_LIBRARY_PATH entry, as in `LD_LIBRARY_PATH=build/libcurl/...
# pytest`, would name another folder there, and a child would load the
# system's libcurl instead of the one given for this run. Every entry is made
# absolute once, for every child.
if os.environ.get("LD_LIBRARY_PATH"):
    os.environ["LD_LIBRARY_PATH"] = ":".join(
        os.path.abspath(d) if d else d for d in os.environ["LD_LIBRARY_PATH"].split(":"))

# On a libcurl the module refuses to load (test_loaded_libcurl.py) nothing
# that imports it can run: those files are left out (one named on the
# command line is shown skipped, with the refusal), and the output says why,
# and at its end which files ran.
try:
    import velmora_sdk._core  # noqa: F401
    _REFUSED = ""
except ImportError as e:
    if "cannot run on the libcurl this process loaded" not in str(e):
        raise
    _REFUSED = str(e)
_RUN_ON_A_REFUSED_LIBCURL = ("test_loaded_libcurl.py", "test_setup_script.py")
_ran: set[str] = set()  # the files of the tests that were set up


def _left_out(path) -> bool:
    return bool(_REFUSED) and path.suffix == ".py" and path.name not in _RUN_ON_A_REFUSED_LIBCURL


def pytest_ignore_collect(collection_path, config):
    # Asked of the files a folder holds, never of those named as arguments.
    return True if _left_out(collection_path) else None


class _LeftOut(pytest.Module):
    def collect(self):
        pytest.skip(f"{self.path.name} is left out (the module refuses this libcurl)")


def pytest_pycollect_makemodule(module_path, parent):
    if _left_out(module_path):
        return _LeftOut.from_parent(parent, path=module_path)
    return None


def pytest_report_header(config):
    return [_REFUSED, "so the files that import the module are left out"] if _REFUSED else None


def pytest_runtest_logreport(report):
    if report.when == "setup":
        _ran.add(report.nodeid.split("::")[0].rsplit("/", 1)[-1])


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    # Said again at the end, which -q shows too.
    if _REFUSED:
        terminalreporter.write_line(_REFUSED)
        terminalreporter.write_line("so only " + " and ".join(sorted(_ran)) + " ran" if _ran else "so no test ran")


def _raise_open_file_limit(target: int = 65536) -> None:
    # A thousand concurrent connections need two thousand descriptors in one
    # process (client and server ends); the usual soft limit is 1024.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = target if hard == resource.RLIM_INFINITY else min(target, hard)
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


_raise_open_file_limit()

_CLEARED_VARIABLES = (
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
    "http_proxy", "https_proxy", "all_proxy", "no_proxy",
    "SSL_CERT_FILE", "SSL_CERT_DIR",
)


@pytest.fixture(autouse=True)
def _clean_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    for name in _CLEARED_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    for name in list(os.environ):
        if name.upper().startswith("VL_SDK"):
            monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="session")
def tls_ca() -> trustme.CA:
    return trustme.CA()


@pytest.fixture(scope="session")
def tls_ca_file(tls_ca: trustme.CA, tmp_path_factory: pytest.TempPathFactory) -> str:
    path = tmp_path_factory.mktemp("tls") / "ca.pem"
    tls_ca.cert_pem.write_to_path(str(path))
    return str(path)


@pytest.fixture(scope="session")
def _server_ssl_context(tls_ca: trustme.CA) -> ssl.SSLContext:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls_ca.issue_cert("127.0.0.1", "localhost", "::1").configure_cert(ctx)
    return ctx


@pytest.fixture
def tls(_server_ssl_context: ssl.SSLContext, tls_ca_file: str, monkeypatch: pytest.MonkeyPatch) -> ssl.SSLContext:
    """A scripted peer's side of TLS; an SDK built in the test trusts its CA."""
    monkeypatch.setenv("SSL_CERT_FILE", tls_ca_file)
    return _server_ssl_context


@pytest.fixture(scope="session")
def client_ssl_context(tls_ca: trustme.CA) -> ssl.SSLContext:
    ctx = ssl.create_default_context()
    tls_ca.configure_trust(ctx)
    return ctx


@pytest.fixture
def make_server(
    _server_ssl_context: ssl.SSLContext, tls_ca_file: str, monkeypatch: pytest.MonkeyPatch
) -> Iterator[Callable[..., ServiceServer]]:
    started: list[ServiceServer] = []

    def make(tls: bool = False) -> ServiceServer:
        if tls:
            monkeypatch.setenv("SSL_CERT_FILE", tls_ca_file)
        srv = ServiceServer(ssl_context=_server_ssl_context if tls else None).start()
        started.append(srv)
        return srv

    yield make
    for srv in started:
        srv.stop()


@pytest.fixture
def server(make_server: Callable[..., ServiceServer]) -> ServiceServer:
    return make_server()


@pytest.fixture
def https_server(make_server: Callable[..., ServiceServer]) -> ServiceServer:
    return make_server(tls=True)


@pytest.fixture
def proxy() -> Iterator[ConnectProxy]:
    with ConnectProxy() as p:
        yield p
