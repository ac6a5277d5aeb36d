"""Every request that carries a payment credential, a signed transaction or
may draw credits goes out exactly once, against a scripted gateway per lane:
a redirect is never followed (PaymentIndeterminate, the status in the
message), a reset before, inside or after the head is never answered by a
second send, open and top-up report every failure after the escrow
transaction left as PaymentIndeterminate with what reconciles it, a purchase
accepted with a 2xx is never a plain error, a request refused before it left
is the plain error, the network goes out as one encoded path segment, and
the connections of paid calls are closed (descriptors stay flat over
hundreds of paid calls per lane)."""
import asyncio
import os
from urllib.parse import quote

import mpp
import pytest

import velmora_sdk._core as core
from fixtures import Reply
from fixtures.tempo import ADDRESS, ESCROW, KEY, PAYEE, ROUTE, channel, receipt
from fixtures.tempo import CHAIN as TEMPO, TOKEN as TEMPO_TOKEN

USDC = "0x036CbD53842c5426634e7929541eC2318f3dCF7e"
SESSION = {"token": "sess-secret", "exp_unix": 1704067200, "account_id": "acct"}
FIXED = ("payment result indeterminate: request sent but response lost \u2014 do not blindly retry "
         "(may have been charged)")
RPC_OK = Reply(200, body={"jsonrpc": "2.0", "id": 1, "result": "0x10"})


def rpc(server, scheme, network, asset, max_amount="1000000"):
    """`server`: the loopback gateway, or a base URL as text."""
    base = server if isinstance(server, str) else server.url("/")
    payment = core.PaymentConfig(scheme=scheme, key=KEY, pay_network=network, asset=asset,
                                 max_amount=max_amount, base_url_override=base)
    return core.VelmoraSdk(core.SdkFullConfig(http=core.HttpConfig(timeout_secs=5),
                                              rpc=core.RpcConfig(payment=payment))).rpc


def x402_rpc(server):
    return rpc(server, "x402", "eip155:84532", USDC)


def mpp_rpc(server):
    return rpc(server, "mpp", f"eip155:{TEMPO}", TEMPO_TOKEN)


def x402_offer(amount="100"):
    return {"scheme": "exact", "network": "eip155:84532", "asset": USDC.lower(), "amount": amount,
            "payTo": "0x" + "ee" * 20, "maxTimeoutSeconds": 300, "extra": {"name": "USDC", "version": "2"}}


def x402_challenge():
    return Reply(402, body={"x402Version": 2, "accepts": [x402_offer()]})


def charge_challenge():
    request = {"amount": "10", "currency": TEMPO_TOKEN, "recipient": PAYEE, "methodDetails": {"chainId": TEMPO}}
    ch = mpp.Challenge.create(secret_key="s", realm="gw", method="tempo", intent="charge", request=request,
                              expires="2099-01-01T00:00:00Z")
    return Reply(402, headers={"WWW-Authenticate": mpp.format_www_authenticate(ch, realm="gw")})


def session_challenge():
    request = {"amount": "10", "currency": TEMPO_TOKEN, "recipient": PAYEE,
               "methodDetails": {"chainId": TEMPO, "escrowContract": ESCROW}}
    ch = mpp.Challenge(id="ch-1", method="tempo", intent="session", request=request, expires="2099-01-01T00:00:00Z")
    return Reply(402, headers={"WWW-Authenticate": mpp.format_www_authenticate(ch, realm="gw")})


def first_free(credential_header):
    """Route script: the unpaid request gets `challenge`, credential-carrying ones `paid`."""
    def script(challenge, paid):
        return lambda r: paid if r.header(credential_header) is not None else challenge
    return script


class Lane:
    """One road that spends: where its spending request goes, how it is
    recognised, how the road is scripted around it and called. `free`: how
    many requests go before the spending one; a road that takes a network
    also has `on_network(rpc, network)`, its spending request then going to
    `prefix` and the encoded network."""

    def __init__(self, name, path, carries, script, make, call, ok, free=1, on_network=None, prefix="/"):
        self.name, self.path, self.carries, self.script = name, path, carries, script
        self.make, self.call, self.ok = make, call, ok
        self.free, self.on_network, self.prefix = free, on_network, prefix

    def run(self, server):
        return self.call(self.make(server))

    def arrange(self, server, paid, path=None):
        self.script(server, paid, path or self.path)

    def credentials(self, server, path=None):
        return [r for r in server.requests_to(path or self.path) if self.carries(r)]


def _x402(server, paid, path):
    server.route("POST", path, first_free("payment-signature")(x402_challenge(), paid))


def _charge(server, paid, path):
    server.route("POST", path, first_free("authorization")(charge_challenge(), paid))


def _session(server, paid, path):
    server.route("POST", path, first_free("authorization")(session_challenge(), paid))


def _voucher(server, paid, path):
    server.route("POST", ROUTE, session_challenge())
    server.route("POST", path, paid)


def _gateway(server, paid, path):
    server.route("*", path, paid)
    server.route("GET", "/credits", Reply(200, body={"accountId": "acct", "credits": 7}))


def _purchase(server, paid, path):
    credit_offers = Reply(402, body={"x402Version": 2, "accepts": [x402_offer("1000"), x402_offer("2000")]})
    server.route("POST", path, first_free("payment-signature")(credit_offers, paid))
    server.route("GET", "/credits", Reply(200, body={"accountId": "acct", "credits": 7}))


def has(name):
    return lambda r: r.header(name) is not None


def bearer_only(r):
    return r.header("authorization") == "Bearer sess-secret" and r.header("payment-signature") is None


LANES = {
    "x402": Lane("x402", "/base-sepolia", has("payment-signature"), _x402,
                 x402_rpc, lambda r: r.call("eth_blockNumber", network="base-sepolia"), RPC_OK,
                 on_network=lambda r, n: r.call("eth_blockNumber", network=n)),
    "mpp-charge": Lane("mpp-charge", "/tempo", has("authorization"), _charge,
                       mpp_rpc, lambda r: r.call("eth_blockNumber", network="tempo"), RPC_OK,
                       on_network=lambda r, n: r.call("eth_blockNumber", network=n)),
    "open": Lane("open", ROUTE, has("authorization"), _session, mpp_rpc, lambda r: r.mpp_open("1000"),
                 Reply(200, body=b"ok")),
    "top-up": Lane("top-up", ROUTE, has("authorization"), _session,
                   mpp_rpc, lambda r: r.mpp_top_up(channel(), "50"), Reply(200, body=b"ok")),
    "close": Lane("close", ROUTE, has("authorization"), _session, mpp_rpc, lambda r: r.mpp_close(channel()),
                  Reply(200, body=b"ok")),
    "status": Lane("status", ROUTE, has("authorization"), _session, mpp_rpc, lambda r: r.mpp_status(channel()),
                   Reply(200, body=b"ok", headers={"Payment-Receipt": receipt()})),
    "voucher": Lane("voucher", "/session/base", has("authorization"), _voucher,
                    mpp_rpc, lambda r: r.mpp_session_call("m", "base", channel(), "30"), RPC_OK,
                    on_network=lambda r, n: r.mpp_session_call("m", n, channel(), "30"), prefix="/session/"),
    "drawdown": Lane("drawdown", "/base", has("authorization"), _gateway,
                     x402_rpc, lambda r: r.gateway_drawdown_call("m", SESSION, "base"), RPC_OK, free=0,
                     on_network=lambda r, n: r.gateway_drawdown_call("m", SESSION, n)),
    "purchase": Lane("purchase", "/base-sepolia", has("payment-signature"), _purchase,
                     x402_rpc, lambda r: r.gateway_buy_credits(SESSION, "base-sepolia"), Reply(200, body=b"ok"),
                     on_network=lambda r, n: r.gateway_buy_credits(SESSION, n)),
    "probe": Lane("probe", "/base-sepolia", bearer_only, _gateway,
                  x402_rpc, lambda r: r.gateway_buy_credits(SESSION, "base-sepolia"), Reply(200, body=b"ok"), free=0,
                  on_network=lambda r, n: r.gateway_buy_credits(SESSION, n)),
    "drip": Lane("drip", "/drip", bearer_only, _gateway,
                 x402_rpc, lambda r: r.gateway_drip(SESSION), Reply(200, body={"accountId": "acct"}), free=0),
}

Ind = core.PaymentIndeterminateError
OK = None  # the call succeeds

# What the caller sees when the spending request is answered by a 2xx head
# whose body is then cut, and by a 500 (or a status from 600 to 999, which
# reads as a 5xx does). A redirect, a reset before the head
# and a connection that ends inside the head are PaymentIndeterminate on
# every lane.
OUTCOMES = {
    #             reset after a 2xx head       500
    "x402":       (Ind,                        core.PaymentRejectedError),
    "mpp-charge": (Ind,                        core.PaymentRejectedError),
    "open":       (OK,                         Ind),  # status-first: the head is the answer
    "top-up":     (OK,                         Ind),
    "close":      (OK,                         core.ApiError),
    "status":     (OK,                         core.ApiError),
    "voucher":    (Ind,                        core.ApiError),
    "drawdown":   (Ind,                        core.ApiError),
    "purchase":   (OK,                         core.PaymentRejectedError),  # 2xx: the balance is read
    "probe":      (OK,                         core.ApiError),
    "drip":       (Ind,                        core.ApiError),
}

REPLIES = {
    "303": (Reply(303, headers={"Location": "/elsewhere"}), lambda lane: Ind),
    "307-same": (None, lambda lane: Ind),  # to the same target: followed, the credential would go twice
    "reset-before-head": (Reply(drop=True), lambda lane: Ind),
    "status-line-alone": (Reply(raw=b"HTTP/1.1 200 OK\r\n"), lambda lane: Ind),
    "half-a-head": (Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Ty"), lambda lane: Ind),
    "head-without-its-end": (Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"), lambda lane: Ind),
    "reset-after-head": (None, lambda lane: OUTCOMES[lane][0]),
    "500": (Reply(500, body=b"boom"), lambda lane: OUTCOMES[lane][1]),
    "600": (Reply(600, body=b"boom"), lambda lane: OUTCOMES[lane][1]),
    "999": (Reply(999, body=b"boom"), lambda lane: OUTCOMES[lane][1]),
}


def reply_for(case, lane):
    if case == "307-same":
        return Reply(307, headers={"Location": lane.path})
    if case == "reset-after-head":
        ok = lane.ok
        return Reply(200, body=ok.body if ok.body else b"ok", headers=ok.headers, cut=True)
    return REPLIES[case][0]


@pytest.mark.parametrize("case", list(REPLIES))
@pytest.mark.parametrize("lane_name", list(LANES))
async def test_the_spending_request_goes_out_once(server, lane_name, case):
    lane = LANES[lane_name]
    lane.arrange(server, reply_for(case, lane))
    expected = REPLIES[case][1](lane_name)
    if expected is OK:
        await lane.run(server)
    else:
        with pytest.raises(expected) as info:
            await lane.run(server)
        message = str(info.value)
        if expected is Ind:
            assert message.startswith(FIXED)
        if case in ("303", "307-same"):
            assert f"status {case[:3]}" in message
        if expected is not Ind and case.isdigit():
            assert info.value.status == int(case)  # kept, whatever its class
        assert "sess-secret" not in message
    assert len(lane.credentials(server)) == 1
    assert server.requests_to("/elsewhere") == []


async def test_open_that_may_have_gone_through_carries_the_channel(server):
    LANES["open"].arrange(server, Reply(500, body=b"boom"))
    with pytest.raises(Ind) as info:
        await mpp_rpc(server).mpp_open("1000")
    e = info.value
    [credential] = [mpp.parse_authorization(r.header("authorization")) for r in LANES["open"].credentials(server)]
    channel_id = credential.payload["channelId"]
    assert e.channel_id == channel_id and e.amount == "1000"
    assert e.channel["channel_id"] == channel_id
    assert {k: e.channel[k] for k in ("deposit", "cumulative_spent", "per_call", "chain_id", "token",
                                      "escrow_contract", "authorized_signer")} == {
        "deposit": "1000", "cumulative_spent": "10", "per_call": "10", "chain_id": TEMPO,
        "token": TEMPO_TOKEN, "escrow_contract": ESCROW, "authorized_signer": ADDRESS}
    assert str(e).startswith(FIXED + "; channel " + channel_id)
    # The would-be channel is the one a success would have returned: it closes.
    server.reset()
    LANES["close"].arrange(server, Reply(200, body=b"ok"))
    assert await mpp_rpc(server).mpp_close(e.channel) is None


async def test_top_up_that_may_have_gone_through_carries_the_updated_channel(server):
    LANES["top-up"].arrange(server, Reply(drop=True))
    with pytest.raises(Ind) as info:
        await mpp_rpc(server).mpp_top_up(channel(), "50")
    e = info.value
    assert (e.channel_id, e.amount, e.channel) == (channel()["channel_id"], "50", channel(deposit="150"))
    assert channel()["channel_id"] in str(e)


@pytest.mark.parametrize("lane_name", ["x402", "voucher", "drawdown", "drip"])
async def test_other_indeterminate_outcomes_carry_nothing_to_reconcile(server, lane_name):
    lane = LANES[lane_name]
    lane.arrange(server, Reply(drop=True))
    with pytest.raises(Ind) as info:
        await lane.run(server)
    assert (info.value.channel_id, info.value.channel, info.value.amount) == (None, None, None)
    assert str(info.value) == FIXED


@pytest.mark.parametrize("balance", [
    Reply(500, body=b"down"),
    Reply(200, body=b"not json"),
    Reply(drop=True),
])
async def test_accepted_purchase_is_never_a_plain_error(server, balance):
    LANES["purchase"].arrange(server, Reply(200, body=b"ok"))
    server.route("GET", "/credits", balance)
    with pytest.raises(Ind) as info:
        await x402_rpc(server).gateway_buy_credits(SESSION, "base-sepolia")
    assert str(info.value) == FIXED + "; the purchase was accepted but the balance could not be read"
    assert len(LANES["purchase"].credentials(server)) == 1


@pytest.mark.parametrize("lane_name", list(LANES))
async def test_a_refused_connection_sends_nothing_and_is_a_plain_error(server, lane_name):
    # The gateway stops listening before it answers the last free request:
    # the spending request's own connection is refused.
    lane = LANES[lane_name]
    lane.arrange(server, lane.ok)
    server.refuse_after(lane.free)
    with pytest.raises(core.ConnectionError) as info:
        await lane.run(server)
    assert type(info.value) is core.ConnectionError
    assert len(server.requests) == lane.free and lane.credentials(server) == []


@pytest.mark.parametrize("base", ["/g w/", "/g\r\nw/"], ids=["space", "crlf"])
@pytest.mark.parametrize("lane_name", [name for name, lane in LANES.items() if lane.free == 0])
async def test_a_gateway_url_the_transport_refuses_is_a_plain_error(server, lane_name, base):
    lane = LANES[lane_name]
    lane.arrange(server, lane.ok)
    with pytest.raises(core.HttpError) as info:
        await lane.call(lane.make(server.url(base)))
    assert type(info.value) is core.HttpError
    assert server.requests == []


NETWORK_LANES = [name for name, lane in LANES.items() if lane.on_network]


@pytest.mark.parametrize("network", ["base sepolia", "base\rsepolia", "base\nsepolia", "a/../b?c#d", "%41"],
                         ids=["space", "cr", "lf", "path-and-query", "percent"])
@pytest.mark.parametrize("lane_name", NETWORK_LANES)
async def test_the_network_is_one_encoded_path_segment(server, lane_name, network):
    lane = LANES[lane_name]
    path = lane.prefix + quote(network, safe="")
    lane.arrange(server, lane.ok, path)
    await lane.on_network(lane.make(server), network)
    assert len(lane.credentials(server, path)) == 1


@pytest.mark.parametrize("network", ["", ".", ".."])
@pytest.mark.parametrize("lane_name", NETWORK_LANES)
async def test_an_empty_or_dot_network_is_refused_before_any_request(server, lane_name, network):
    lane = LANES[lane_name]
    lane.arrange(server, lane.ok)
    with pytest.raises(core.ConfigError) as info:
        await lane.on_network(lane.make(server), network)
    assert str(info.value) == ('Configuration error: network must be a non-empty path segment other than '
                               '"." and ".."')
    assert server.requests == []


@pytest.mark.parametrize("spent, deposit", [("101", "100"), ("2", "1")])
async def test_close_above_the_deposit_signs_nothing(server, spent, deposit):
    LANES["close"].arrange(server, Reply(200, body=b"ok"))
    with pytest.raises(core.PaymentUnsupportedError,
                       match=f"voucher cumulative {spent} exceeds channel deposit {deposit}"):
        await mpp_rpc(server).mpp_close(channel(cumulative_spent=spent, deposit=deposit))
    assert server.requests == []


async def test_a_dead_pooled_connection_never_re_sends_a_drip(server):
    # A pooled connection exists (the balance read); the drip is cut before
    # any answer, which on a reused connection libcurl would send again.
    LANES["drip"].arrange(server, Reply(drop=True))
    rpc = x402_rpc(server)
    await rpc.gateway_credits(SESSION)
    with pytest.raises(Ind):
        await rpc.gateway_drip(SESSION)
    assert len(server.requests_to("/drip")) == 1


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("lane_name", list(LANES))
async def test_paid_calls_leave_no_connection_behind(server, lane_name):
    lane = LANES[lane_name]
    lane.arrange(server, lane.ok)
    rpc = lane.make(server)  # one client: its pool is what would keep them
    await lane.call(rpc)  # the runtime, its threads and the unpaid pool are up
    before = open_descriptors()
    for _ in range(300):
        await lane.call(rpc)
    assert len(lane.credentials(server)) == 301
    # The server closes its ends once it sees ours close.
    for _ in range(200):
        if open_descriptors() <= before + 4:
            break
        await asyncio.sleep(0.01)
    assert open_descriptors() <= before + 4
