"""A paid request that never got to be written is the plain error; one the
gateway read stays PaymentIndeterminate.

Ways the paid request fails before its first byte is written: the TCP
connect times out (the gateway's accept queue is full), the TLS handshake
times out (the gateway never answers the ClientHello), the HTTPS proxy
refuses the tunnel (403 to CONNECT), the proxy closes the tunnel before
TLS, and the proxies of fixtures.proxies that make no tunnel (SOCKS5 and
SOCKS4 refusals, a CONNECT closed unanswered). Each gives the plain error
of its fault (TimeoutError, or ConnectionError where no tunnel was made)
and no request carrying the credential reaches the gateway, nor, through a
proxy, any connection; on a credit draw, and on the paid re-send of an
x402 call whose unpaid first request gets its 402 as usual. Against them, a gateway that
reads the whole paid request and then resets the connection, directly,
over TLS and through a proxy's tunnel: PaymentIndeterminate, the credential
received once.

The peers are raw sockets (fixtures.raw). The paid request always goes out
on a connection of its own, so a gateway tells it from the unpaid one by
the order of its connections."""
import asyncio
import contextlib
import itertools
import json

import pytest

import velmora_sdk._core as core
from fixtures.proxies import REFUSALS
from fixtures.raw import RawServer
from fixtures.tempo import KEY

USDC = "0x036CbD53842c5426634e7929541eC2318f3dCF7e"
SESSION = {"token": "sess-secret", "exp_unix": 1704067200, "account_id": "acct"}
SHORT = 1  # timeout_secs where the fault is a timeout
PEER_WAIT = 10  # bounds every read and write of a peer
CALL_BOUND = 20  # no call outlives it, whatever the SDK does

_OFFER = {"scheme": "exact", "network": "eip155:84532", "asset": USDC.lower(), "amount": "100",
          "payTo": "0x" + "ee" * 20, "maxTimeoutSeconds": 300, "extra": {"name": "USDC", "version": "2"}}
_CHALLENGE_BODY = json.dumps({"x402Version": 2, "accepts": [_OFFER]}).encode()
CHALLENGE = (b"HTTP/1.1 402 Payment Required\r\nContent-Type: application/json\r\nConnection: close\r\n"
             b"Content-Length: %d\r\n\r\n%s" % (len(_CHALLENGE_BODY), _CHALLENGE_BODY))
ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"
FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"


def payer(base, timeout_secs):
    payment = core.PaymentConfig(scheme="x402", key=KEY, pay_network="eip155:84532", asset=USDC,
                                 max_amount="1000000", base_url_override=base)
    config = core.SdkFullConfig(http=core.HttpConfig(timeout_secs=timeout_secs),
                                rpc=core.RpcConfig(payment=payment))
    return core.VelmoraSdk(config).rpc


class Road:
    """A paid road: how many unpaid requests go before the paid one, the
    bytes (in lower case) that carry its credential, and the call."""

    def __init__(self, free, credential, call):
        self.free, self.credential, self.call = free, credential, call


ROADS = {
    "credit-draw": Road(0, b"\r\nauthorization: bearer sess-secret\r\n",
                        lambda rpc: rpc.gateway_drawdown_call("m", SESSION, "base")),
    "x402-resend": Road(1, b"\r\npayment-signature:",
                        lambda rpc: rpc.call("eth_blockNumber", network="base-sepolia")),
}


# ---------------------------------------------------------------------------
# Peers

class Gateway:
    """A gateway peer (`server`, started by the test). Its first `road.free`
    connections carry the unpaid requests: each is read and answered with
    the 402 challenge after `before_challenge()` (nothing unless the test
    sets it); `challenged` counts the challenges sent. Every later
    connection carries the paid request and gets `paid`: "stall" (held,
    nothing answered, not even a ClientHello), "read" (the request read,
    then the connection closed) or "reset" (the request read, then the
    connection reset). With `tls`, every connection but a stalled one does
    TLS first. `listener`: RawServer's keyword arguments."""

    def __init__(self, road, paid, tls=None, **listener):
        self.road, self.paid, self.tls = road, paid, tls
        self.before_challenge = lambda: None
        self.challenged = 0
        self._order = itertools.count()
        self.server = RawServer(self._serve, PEER_WAIT, **listener)

    def credentials(self):
        return [request for request in self.server.received if self.road.credential in request.lower()]

    def _serve(self, conn):
        unpaid = next(self._order) < self.road.free
        if not unpaid and self.paid == "stall":
            conn.wait_closed()
            return
        if self.tls is not None:
            conn.start_tls(self.tls)
        conn.read_request()
        if unpaid:
            self.before_challenge()
            # Counted before it is written: once written, the client may
            # finish the call (and the test look at the count) before this
            # thread runs again.
            self.challenged += 1
            if not conn.send(CHALLENGE):
                self.challenged -= 1
        elif self.paid == "reset":
            conn.reset()


def proxy(road, gateway_port, later):
    """A proxy's script: the first `road.free` CONNECTs are tunnelled to the
    gateway; each later one is answered with the bytes `later` and closed,
    or tunnelled too when `later` is None."""
    order = itertools.count()

    def serve(conn):
        conn.read_head()
        if next(order) < road.free or later is None:
            conn.send(ESTABLISHED)
            conn.relay(gateway_port)
        else:
            conn.send(later)

    return serve


# ---------------------------------------------------------------------------
# Arrangements: each starts its peers with `start` (they stop with the
# test) and returns the base URL, the Gateway and the peer the SDK connects
# to first.

def connect_times_out(road, start, tls, monkeypatch):
    # The gateway accepts the unpaid requests' connections only, and fills
    # its accept queue before it answers the last of them: the paid
    # request's SYN is dropped.
    gw = Gateway(road, "read", backlog=0, accept_at_most=road.free)
    gw.before_challenge = gw.server.fill_queue
    start(gw.server)
    if road.free == 0:
        gw.server.fill_queue()
    return gw.server.url(), gw, gw.server


def through_proxy(later, paid="read"):
    """The SDK goes through a proxy (HTTPS_PROXY) to a gateway over TLS;
    see proxy() for `later`."""
    def arrange(road, start, tls, monkeypatch):
        gw = Gateway(road, paid, tls)
        start(gw.server)
        px = start(RawServer(proxy(road, gw.server.port, later), PEER_WAIT))
        monkeypatch.setenv("HTTPS_PROXY", px.url(""))
        return gw.server.url(scheme="https"), gw, px
    return arrange


def through_refusal(name):
    """The SDK goes through the proxy REFUSALS[name] (HTTPS_PROXY) to a
    gateway over TLS: the unpaid requests' connections are tunnelled, the
    paid one's refused."""
    refusal = REFUSALS[name]

    def arrange(road, start, tls, monkeypatch):
        gw = Gateway(road, "read", tls)
        start(gw.server)
        order = itertools.count()

        def serve(conn):
            if next(order) < road.free:
                refusal.tunnel(conn, gw.server.port)
            else:
                refusal.refuse(conn)

        px = start(RawServer(serve, PEER_WAIT))
        monkeypatch.setenv("HTTPS_PROXY", f"{refusal.scheme}://127.0.0.1:{px.port}")
        return gw.server.url(scheme="https"), gw, px
    return arrange


def direct(paid, over_tls):
    """The SDK talks to the gateway itself, over TLS when `over_tls`."""
    def arrange(road, start, tls, monkeypatch):
        gw = Gateway(road, paid, tls if over_tls else None)
        start(gw.server)
        return gw.server.url(scheme="https" if over_tls else "http"), gw, gw.server
    return arrange


async def paid_call(road, arrange, timeout_secs, tls, monkeypatch):
    """Runs the road against the arranged peers; returns the error it
    raised, the Gateway and the first peer (all stopped by then)."""
    with contextlib.ExitStack() as peers:
        base, gw, edge = arrange(road, peers.enter_context, tls, monkeypatch)
        rpc = payer(base, timeout_secs)  # after the arrangement: it reads HTTPS_PROXY
        with pytest.raises(core.VelmoraError) as info:
            await asyncio.wait_for(road.call(rpc), CALL_BOUND)
    return info.value, gw, edge


# ---------------------------------------------------------------------------

# case: (arrangement, timeout_secs, the plain error, whether the paid
# request's connection reaches the first peer)
NEVER_WRITTEN = {
    "connect-timeout": (connect_times_out, SHORT, core.TimeoutError, False),
    "tls-handshake-timeout": (direct("stall", over_tls=True), SHORT, core.TimeoutError, True),
    "proxy-refuses-connect": (through_proxy(FORBIDDEN), 5, core.ConnectionError, True),
    "tunnel-closed-before-tls": (through_proxy(ESTABLISHED), 5, core.ConnectionError, True),
    **{name: (through_refusal(name), 5, core.ConnectionError, True) for name in REFUSALS},
}


@pytest.mark.parametrize("case", list(NEVER_WRITTEN))
@pytest.mark.parametrize("road_name", list(ROADS))
async def test_a_paid_request_never_written_is_the_plain_error(road_name, case, tls, monkeypatch):
    road = ROADS[road_name]
    arrange, timeout_secs, plain, reaches = NEVER_WRITTEN[case]
    error, gw, edge = await paid_call(road, arrange, timeout_secs, tls, monkeypatch)
    assert type(error) is plain, f"{type(error).__name__}: {error}"
    assert "sess-secret" not in str(error)
    # The unpaid requests were answered; the paid one reached no gateway.
    assert gw.challenged == len(gw.server.received) == road.free and gw.credentials() == []
    assert edge.connections == road.free + reaches
    if edge is not gw.server:  # through a proxy: no tunnel to the gateway for the paid request
        assert gw.server.connections == road.free


READ_THEN_RESET = {
    "http": direct("reset", over_tls=False),
    "https": direct("reset", over_tls=True),
    "https-proxy": through_proxy(None, "reset"),
}


@pytest.mark.parametrize("transport", list(READ_THEN_RESET))
@pytest.mark.parametrize("road_name", list(ROADS))
async def test_a_paid_request_read_then_reset_stays_indeterminate(road_name, transport, tls, monkeypatch):
    road = ROADS[road_name]
    error, gw, edge = await paid_call(road, READ_THEN_RESET[transport], 5, tls, monkeypatch)
    assert type(error) is core.PaymentIndeterminateError, f"{type(error).__name__}: {error}"
    assert gw.challenged == road.free and len(gw.credentials()) == 1
    assert edge.connections == road.free + 1
