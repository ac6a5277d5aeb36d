"""The per-request payment lane against a loopback gateway: how a call is
dispatched (unpaid answer, 402 challenge, one paid re-send), what it refuses
before sending, how the payment settings are resolved, and the money rules
(nothing above the ceiling or off the configured network and asset is
signed; a paid request is never repeated; a lost paid answer is
PaymentIndeterminate). The EVM credential is judged by the x402 package."""
import base64
import json

import mpp
import pytest
from eth_account import Account
from solders.keypair import Keypair
from x402.mechanisms.evm.exact.facilitator import ExactEvmScheme
from x402.schemas import PaymentPayload, PaymentRequirements

import velmora_sdk._core as core
from fixtures import Reply

KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ADDRESS = Account.from_key(KEY).address.lower()
USDC = "0x036CbD53842c5426634e7929541eC2318f3dCF7e"
PAY_TO = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C"
DEVNET = "solana:EtWTRABZaYq6iMfeYKouRu166VU2xqa1"
GW = "/gw/base-sepolia"
BODY = b'{"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]}'


def offer(amount="100", network="eip155:84532", asset=USDC.lower()):
    return {"scheme": "exact", "network": network, "asset": asset, "amount": amount, "payTo": PAY_TO,
            "maxTimeoutSeconds": 300, "extra": {"name": "USDC", "version": "2"}}


def challenge(*offers):
    return Reply(402, body=json.dumps({"x402Version": 2, "accepts": list(offers)}))


def ok(result="0x10", **headers):
    return Reply(200, body=json.dumps({"jsonrpc": "2.0", "id": 1, "result": result}),
                 headers={"Content-Type": "application/json", **headers})


def b64url(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).decode().rstrip("=")


def payment(server, scheme="x402", pay_network="eip155:84532", max_amount="1000", asset=USDC, key=KEY, **kw):
    kw.setdefault("base_url_override", server.url("/gw///"))
    return core.PaymentConfig(scheme=scheme, key=key, pay_network=pay_network, asset=asset,
                              max_amount=max_amount, **kw)


def paid_rpc(server, timeout=None, **kw):
    rpc_kw = {k: kw.pop(k) for k in ("endpoint_url", "networks") if k in kw}
    config = core.SdkFullConfig(api_key="k", http=core.HttpConfig(timeout_secs=timeout) if timeout else None,
                                rpc=core.RpcConfig(payment=payment(server, **kw), **rpc_kw))
    return core.VelmoraSdk(config).rpc


# ---------------------------------------------------------------------------
# Dispatch

async def test_paid_call_sends_the_same_request_twice_and_returns_the_receipt(server):
    receipt = {"method": "x402", "status": "success", "timestamp": "2025-01-01T00:00:00Z", "reference": "0xabc"}
    server.route("POST", GW, [challenge(offer("5000"), offer("100"), offer("100")),
                              ok({"b": 1, "a": 2}, **{"payment-receipt": b64url(receipt)})])
    out = await paid_rpc(server).call_with_receipt("eth_blockNumber", network="base-sepolia")
    assert out == {"payment_receipt": {"method": "x402", "reference": "0xabc", "status": "success",
                                       "timestamp": "2025-01-01T00:00:00Z"}, "result": {"a": 2, "b": 1}}
    unpaid, paid = server.requests
    # Trailing "/" of the override removed, the network appended as given.
    assert unpaid.target == paid.target == GW
    assert unpaid.body == paid.body == BODY
    assert unpaid.header("payment-signature") is None and unpaid.header("authorization") is None
    assert paid.header("authorization") is None and paid.header("x-api-key") is None

    # The judge: x402's own exact-scheme verifier, against the cheapest offer.
    credential = json.loads(base64.b64decode(paid.header("payment-signature")))
    assert credential["accepted"] == offer("100")
    assert credential["payload"]["authorization"]["from"] == ADDRESS
    requirements = PaymentRequirements.model_validate({**offer("100"), "asset": USDC})

    class Chain:
        def get_addresses(self):
            return ["0x0000000000000000000000000000000000000001"]

        def get_code(self, address):
            return b"\x60\x00" if address.lower() == USDC.lower() else b""

    verdict, _ = ExactEvmScheme(Chain())._verify(PaymentPayload.model_validate(credential), requirements,
                                                 simulate=False)
    assert verdict.is_valid, verdict


@pytest.mark.parametrize("answer, expected", [
    (ok("free"), "free"),                                    # no challenge: nothing signed
    (Reply(404, body='{"result":"odd"}'), "odd"),            # a JSON-RPC result is read at any status
    (Reply(999, body='{"result":"odd"}'), "odd"),
])
async def test_unpaid_answers_are_the_result(server, answer, expected):
    server.route("POST", GW, answer)
    out = await paid_rpc(server).call_with_receipt("eth_blockNumber", network="base-sepolia")
    assert out == {"payment_receipt": None, "result": expected}
    assert server.single().header("payment-signature") is None


@pytest.mark.parametrize("answers, exc, check", [
    # An unpaid refusal keeps its status: an outage is never a result of None.
    ([Reply(500, body="<html>oops</html>")], core.ApiError,
     lambda e: (e.status, e.body) == (500, "<html>oops</html>")),
    ([Reply(503, body='{"message":"down"}')], core.ApiError,
     lambda e: (e.status, e.body) == (503, '{"message":"down"}')),
    ([Reply(500, body='{"error":{"code":-32005,"message":"limited"}}')], core.RpcError,
     lambda e: (e.code, e.message) == (-32005, "limited")),
    # A paid 2xx whose body is a JSON-RPC error.
    ([challenge(offer()), Reply(200, body='{"error":{"code":-32000,"message":"boom"}}')], core.RpcError,
     lambda e: (e.code, e.message) == (-32000, "boom")),
    # Refused paid request: rejected with the gateway's words, no second payment.
    ([challenge(offer()), Reply(402, body='{"error":"invalid_signature","message":"bad sig"}')],
     core.PaymentRejectedError,
     lambda e: (e.status, e.body) == (402, "invalid_signature: bad sig") and
     str(e) == "payment rejected by the gateway (status 402): invalid_signature: bad sig"),
    ([challenge(offer()), Reply(500, body="plain text")], core.PaymentRejectedError,
     lambda e: (e.status, e.body) == (500, "plain text")),
    # The paid request reached the gateway and the answer was lost.
    ([challenge(offer()), Reply(drop=True)], core.PaymentIndeterminateError,
     lambda e: "do not blindly retry" in str(e)),
])
async def test_paid_outcomes(server, answers, exc, check):
    server.route("POST", GW, answers)
    with pytest.raises(exc) as info:
        await paid_rpc(server).call("eth_blockNumber", network="base-sepolia")
    assert check(info.value)
    assert len(server.requests) == len(answers)  # never a third request


@pytest.mark.parametrize("answer", [
    Reply(200, body='{"result":1}', stall=float("inf")),      # 2xx head, the body never comes
    Reply(200, body='{"result":1}', delay=float("inf")),      # no answer at all: the timeout
])
async def test_lost_paid_answers_are_indeterminate_not_http(server, answer):
    server.route("POST", GW, [challenge(offer()), answer])
    with pytest.raises(core.PaymentIndeterminateError) as info:
        await paid_rpc(server, timeout=1).call("eth_blockNumber", network="base-sepolia")
    assert not isinstance(info.value, core.HttpError)


async def test_unpaid_transport_failure_is_http(server):
    server.route("POST", GW, Reply(drop=True))
    with pytest.raises(core.HttpError):
        await paid_rpc(server).call("eth_blockNumber", network="base-sepolia")


async def test_mpp_402_without_a_challenge_header(server):
    server.route("POST", GW, challenge(offer()))
    with pytest.raises(core.PaymentUnsupportedError) as info:
        await paid_rpc(server, scheme="mpp").call("eth_blockNumber", network="base-sepolia")
    assert str(info.value) == ("no supported payment option matched the selector; offered: "
                               "MPP 402 without a WWW-Authenticate header")
    assert len(server.requests) == 1


# ---------------------------------------------------------------------------
# Money rules: only the configured network and asset, never above the ceiling

@pytest.mark.parametrize("offers, max_amount", [
    ([offer("1001"), offer("5000")], "1000"),                        # every price above the ceiling
    ([offer("10", network="eip155:8453")], "1000"),                  # another network
    ([offer("10", asset="0x0000000000000000000000000000000000000001")], "1000"),  # another asset
    ([offer("12.5"), offer("-1")], "1000"),                          # unreadable prices
])
async def test_nothing_outside_the_configuration_is_signed(server, offers, max_amount):
    server.route("POST", GW, challenge(*offers))
    with pytest.raises(core.PaymentUnsupportedError):
        await paid_rpc(server, max_amount=max_amount).call("eth_blockNumber", network="base-sepolia")
    assert len(server.requests) == 1  # no paid re-send


async def test_an_offer_at_the_ceiling_is_paid(server):
    server.route("POST", GW, [challenge(offer("1000")), ok()])
    assert await paid_rpc(server, max_amount="+0001000").call("eth_blockNumber", network="base-sepolia") == "0x10"
    credential = json.loads(base64.b64decode(server.requests[1].header("payment-signature")))
    assert credential["payload"]["authorization"]["value"] == "1000"


# ---------------------------------------------------------------------------
# Refused before anything is sent

LANE_EXCLUSIONS = [
    (dict(endpoint_url="http://127.0.0.1:9/x", network="base"), {},
     "`endpoint_url` and a payment lane are mutually exclusive: a self-authenticating URL does not use "
     "per-request payment"),
    (dict(endpoint_url="http://127.0.0.1:9/x"), {},  # the URL exclusion comes before the network one
     "`endpoint_url` and a payment lane are mutually exclusive: a self-authenticating URL does not use "
     "per-request payment"),
    (dict(network="base"), dict(endpoint_url="http://127.0.0.1:9/x"),
     "a client-wide `endpoint_url` and a payment lane are mutually exclusive: configure one or the other"),
    ({}, {}, 'the payment lane requires `network` (the query chain, e.g. "base-sepolia" or "solana-mainnet")'),
    (dict(network="base"), dict(scheme="X402"), 'unknown payment scheme "X402" (expected "x402" or "mpp")'),
    (dict(network="base"), dict(pay_network="base", max_amount="abc"),
     'x402 pay_network must start with eip155: or solana:, got "base"'),
    (dict(network="base"), dict(max_amount=" 1"), 'max_amount must be an integer in base units, got " 1"'),
]


@pytest.mark.parametrize("call_kw, config_kw, message", LANE_EXCLUSIONS)
async def test_lane_refusals(server, call_kw, config_kw, message):
    rpc = paid_rpc(server, **config_kw)
    with pytest.raises(core.ConfigError) as info:
        await rpc.call("eth_blockNumber", **call_kw)
    assert str(info.value) == "Configuration error: " + message
    assert server.requests == []


# ---------------------------------------------------------------------------
# Resolution of the settings (seen through payment_address, which is offline)

@pytest.mark.parametrize("config_kw, message", [
    (dict(scheme="mpp-charge", pay_network="solana:abc"), None),   # MPP signs with the Tempo key
    (dict(scheme="mpp"), None),
    (dict(max_amount="340282366920938463463374607431768211455"), None),
    (dict(max_amount="340282366920938463463374607431768211456"),
     'max_amount must be an integer in base units, got "340282366920938463463374607431768211456"'),
    (dict(max_amount="-1"), 'max_amount must be an integer in base units, got "-1"'),
    (dict(max_amount="1e3"), 'max_amount must be an integer in base units, got "1e3"'),
    (dict(max_amount=""), 'max_amount must be an integer in base units, got ""'),
    (dict(pay_network="eip155"), 'x402 pay_network must start with eip155: or solana:, got "eip155"'),
    (dict(scheme="x402\n"), 'unknown payment scheme "x402\\n" (expected "x402" or "mpp")'),
])
def test_resolution(server, config_kw, message):
    rpc = paid_rpc(server, **config_kw)
    if message is None:
        assert rpc.payment_address() == ADDRESS
    else:
        with pytest.raises(core.ConfigError) as info:
            rpc.payment_address()
        assert str(info.value) == "Configuration error: " + message
    assert server.requests == []


def test_payment_address_without_payment_settings(server):
    rpc = core.VelmoraSdk(core.SdkFullConfig(api_key="k")).rpc
    with pytest.raises(core.ConfigError, match="^Configuration error: no payment lane configured$"):
        rpc.payment_address()


async def test_solana_reads_go_to_the_mapped_devnet_endpoint(server, make_server):
    solana = make_server()
    solana.set_default(Reply(500, body="no"))
    server.route("POST", "/gw/solana-devnet", challenge(
        {"scheme": "exact", "network": DEVNET, "asset": "Mint111", "amount": "10", "payTo": "PayTo111",
         "extra": {"feePayer": "Fee111"}}))
    rpc = paid_rpc(server, pay_network=DEVNET, max_amount="100", asset="Mint111", key=str(Keypair()),
                   networks={"solana-devnet": solana.url("/devnet"), "solana-mainnet": "http://127.0.0.1:9/"})
    with pytest.raises(Exception):
        await rpc.call("getSlot", network="solana-devnet")
    assert solana.requests and all(r.target == "/devnet" for r in solana.requests)
    assert len(server.requests) == 1  # failed before anything was paid


# ---------------------------------------------------------------------------
# A request that pays is sent once, even on a dead pooled connection: libcurl
# silently sends a request again on a new connection when a reused one dies
# before any answer, so every paid request goes out on a connection of its own.

TEMPO_TOKEN = "0x20c0000000000000000000000000000000000001"
GATEWAY_SESSION = {"token": "sess", "exp_unix": 1704067200, "account_id": "acct"}
CHANNEL = {"channel_id": "0x" + "01" * 32, "token": TEMPO_TOKEN, "payee": PAY_TO.lower(), "salt": "0x" + "02" * 32,
           "authorized_signer": ADDRESS, "escrow_contract": "0x" + "cd" * 20, "deposit": "100",
           "cumulative_spent": "20", "per_call": "10", "chain_id": 42431}


def session_challenge():
    request = {"amount": "10", "currency": TEMPO_TOKEN, "recipient": PAY_TO.lower(),
               "methodDetails": {"chainId": 42431, "escrowContract": CHANNEL["escrow_contract"]}}
    ch = mpp.Challenge(id="ch-1", method="tempo", intent="session", request=request, expires="2099-01-01T00:00:00Z")
    return Reply(402, headers={"WWW-Authenticate": mpp.format_www_authenticate(ch, realm="gw")})


def channel_rpc(server):
    return paid_rpc(server, scheme="mpp", pay_network="eip155:42431", asset=TEMPO_TOKEN,
                    base_url_override=server.url("/"))


async def credits_then_drawdown(server):
    rpc = paid_rpc(server, base_url_override=server.url("/"))
    await rpc.gateway_credits(GATEWAY_SESSION)  # leaves a pooled connection
    await rpc.gateway_drawdown_call("eth_blockNumber", GATEWAY_SESSION, "base-sepolia")


# (paid path, its answer when unpaid, header that marks a paid request, the call)
PAID_ROADS = {
    "per-request lane": (GW, challenge(offer()), "payment-signature",
                         lambda s: paid_rpc(s).call("eth_blockNumber", network="base-sepolia")),
    "credit purchase": ("/base-sepolia", challenge(offer("10"), offer("20")), "payment-signature",
                        lambda s: paid_rpc(s, base_url_override=s.url("/")).gateway_buy_credits(
                            GATEWAY_SESSION, "base-sepolia")),
    "metered drawdown call": ("/base-sepolia", None, None, credits_then_drawdown),
    "channel open": ("/session/tempo-testnet", session_challenge(), "authorization",
                     lambda s: channel_rpc(s).mpp_open("100")),
    "session voucher call": ("/session/base-sepolia", None, None,
                             lambda s: channel_rpc(s).mpp_session_call("m", "base-sepolia", CHANNEL, "30")),
}


@pytest.mark.parametrize("road", PAID_ROADS)
async def test_paid_request_is_sent_once_when_the_pooled_connection_dies(server, road):
    path, unpaid, marker, call = PAID_ROADS[road]
    server.route("POST", "/session/tempo-testnet", session_challenge())   # the channel probe
    server.route("GET", "/credits", Reply(200, body={"accountId": "acct", "credits": 1}))

    def answer(request):
        # The paid request reaches the gateway on a connection that then dies.
        if marker is None or request.header(marker) is not None:
            return Reply(drop=True)
        return unpaid
    server.route("POST", path, answer)

    with pytest.raises(core.PaymentIndeterminateError):
        await call(server)
    paid = [r for r in server.requests_to(path) if marker is None or r.header(marker) is not None]
    assert len(paid) == 1
    # The request before it left a connection in the pool; the paid one did not use it.
    assert paid[0].peer != server.requests[0].peer
