"""MPP charge through the per-request payment lane, against a loopback gateway.

The gateway answers the unpaid call with 402 and `Payment` challenges made by
pympp (HMAC-bound ids), and the paid re-send with the result and a
`payment-receipt`. The `Authorization: Payment ...` credential is judged by
pympp: its parser, the challenge binding, and the Tempo charge checks of its
server side (the transfer call, the attribution memo, the sender recovered
from the signature); rlp reads the remaining transaction fields.
"""

import base64
import json
import time
from datetime import datetime, timezone

import mpp
import pytest
import rlp
from eth_account import Account
from mpp.methods.tempo.intents import ChargeIntent
from mpp.methods.tempo.schemas import ChargeRequest

import velmora_sdk._core as core
from fixtures import Reply

KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ADDRESS = Account.from_key(KEY).address.lower()
CHAIN = 42431
TOKEN = "0x20c0000000000000000000000000000000000001"
PAYEE = "0x209693bc6afc0c5328ba36faf03c514ef312287c"
SECRET = "gateway-secret"
REALM = "gateway.test"
GW = "/gw/tempo"
BODY = b'{"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]}'
RESULT = {"jsonrpc": "2.0", "id": 1, "result": "0x10"}


def challenge(amount="1000", currency=TOKEN, chain=CHAIN, method="tempo", expires="2099-01-01T00:00:00Z",
              **extra):
    request = {"amount": amount, "currency": currency, "recipient": PAYEE}
    if chain is not None:
        request["methodDetails"] = {"chainId": chain}
    return mpp.Challenge.create(secret_key=SECRET, realm=REALM, method=method, intent="charge",
                                request=request, expires=expires, **extra)


def www_authenticate(*challenges):
    return ", ".join(mpp.format_www_authenticate(c, realm=REALM) for c in challenges)


def gateway(server, *challenges):
    """402 with the challenges to an unpaid call, the result and a receipt to a paid one."""
    header = www_authenticate(*challenges)
    receipt = mpp.Receipt(status="success", timestamp=datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone.utc),
                          reference="0xfeed")

    def answer(request):
        if request.header("authorization") is None:
            return Reply(402, body=b'{"error":"payment required"}', headers={"WWW-Authenticate": header})
        return Reply(200, body=json.dumps(RESULT),
                     headers={"Content-Type": "application/json",
                              "payment-receipt": mpp.format_payment_receipt(receipt)})

    server.route("POST", GW, answer)


def rpc_for(server, max_amount="1000", asset=TOKEN, pay_network=f"eip155:{CHAIN}"):
    payment = core.PaymentConfig(scheme="mpp", key=KEY, pay_network=pay_network, asset=asset,
                                 max_amount=max_amount, base_url_override=server.url("/gw/"))
    return core.VelmoraSdk(core.SdkFullConfig(api_key="k", rpc=core.RpcConfig(payment=payment))).rpc


def judge(credential, chosen):
    """pympp's verdict on a charge credential for the challenge `chosen`."""
    echo = credential.challenge
    # The echo repeats the challenge as sent; its HMAC-bound id still verifies.
    assert (echo.id, echo.realm, echo.method, echo.intent, echo.expires) == (
        chosen.id, REALM, "tempo", "charge", chosen.expires)
    request = json.loads(base64.urlsafe_b64decode(echo.request + "=" * (-len(echo.request) % 4)))
    assert request == chosen.request
    assert mpp.Challenge(id=echo.id, method=echo.method, intent=echo.intent, request=request,
                         realm=echo.realm, expires=echo.expires).verify(SECRET, REALM)

    assert credential.payload["type"] == "transaction"
    assert credential.source == f"did:pkh:eip155:{CHAIN}:{ADDRESS}"
    raw = credential.payload["signature"]
    assert raw == raw.lower() and raw.startswith("0x78")
    charge = ChargeRequest.model_validate(request)
    intent = ChargeIntent(chain_id=CHAIN)
    legs = intent._validate_transaction_payload(raw, charge, strict=True)  # one transfer of amount to payee
    intent._assert_challenge_bound_memo(legs, challenge_id=echo.id, realm=REALM)
    assert ChargeIntent._transaction_payer(raw, credential.source, CHAIN) == ADDRESS
    return rlp.decode(bytes.fromhex(raw[4:]))


async def test_charge_credential_is_accepted_by_pympp(server):
    chosen = challenge(amount="1000", description="one call")  # at the ceiling: paid
    gateway(server, chosen)
    before = int(time.time())
    out = await rpc_for(server).call_with_receipt("eth_blockNumber", network="tempo")
    after = int(time.time())
    assert out == {"payment_receipt": {"method": "tempo", "reference": "0xfeed", "status": "success",
                                       "timestamp": "2026-01-02T03:04:05Z"}, "result": "0x10"}

    unpaid, paid = server.requests
    assert unpaid.target == paid.target == GW
    assert unpaid.body == paid.body == BODY
    assert unpaid.header("authorization") is None
    assert paid.header("payment-signature") is None and paid.header("x-api-key") is None
    assert paid.header("authorization").startswith("Payment ")
    credential = mpp.parse_authorization(paid.header("authorization"))
    assert credential.challenge.description == "one call"
    fields = judge(credential, chosen)

    # The fee-payer hand-off: 14 fields, the payer in the sender slot, and a
    # validity end 25 seconds ahead (the challenge itself runs until 2099).
    assert len(fields) == 14
    assert int.from_bytes(fields[0], "big") == CHAIN
    assert "0x" + fields[11].hex() == ADDRESS
    assert before + 25 <= int.from_bytes(fields[8], "big") <= after + 25


async def test_first_tempo_challenge_for_the_chain_is_paid(server):
    first, second = challenge(amount="7"), challenge(amount="8")
    gateway(server, challenge(method="stripe"), challenge(chain=4217), first, second)
    assert await rpc_for(server).call("eth_blockNumber", network="tempo") == "0x10"
    paid = server.requests[1]
    credential = mpp.parse_authorization(paid.header("authorization"))
    assert credential.challenge.id == first.id
    # Absent parameters are echoed as empty texts.
    assert credential.challenge.description == ""
    judge(credential, first)


async def test_short_expiry_bounds_the_signed_transaction(server):
    expires = datetime.fromtimestamp(int(time.time()) + 10, tz=timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    chosen = challenge(expires=expires)
    gateway(server, chosen)
    assert await rpc_for(server, pay_network=str(CHAIN)).call("eth_blockNumber", network="tempo") == "0x10"
    fields = judge(mpp.parse_authorization(server.requests[1].header("authorization")), chosen)
    assert int.from_bytes(fields[8], "big") == int(datetime.strptime(
        expires, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc).timestamp())


# ---------------------------------------------------------------------------
# Money rules: nothing is signed off the configured chain and asset or above
# the ceiling; the refusal comes before any paid re-send.

@pytest.mark.parametrize("challenges, config, exc, message", [
    ([challenge(amount="1001")], {}, core.PaymentUnsupportedError,
     "MPP amount 1001 exceeds max_amount 1000"),
    ([challenge(amount="340282366920938463463374607431768211455")], {}, core.PaymentUnsupportedError,
     "MPP amount 340282366920938463463374607431768211455 exceeds max_amount 1000"),
    ([challenge(currency="0x20c0000000000000000000000000000000000002")], {}, core.PaymentUnsupportedError,
     f"MPP currency 0x20c0000000000000000000000000000000000002 is not the configured asset {TOKEN}"),
    ([challenge()], dict(asset="0x20c0000000000000000000000000000000000002"), core.PaymentUnsupportedError,
     f"MPP currency {TOKEN} is not the configured asset 0x20c0000000000000000000000000000000000002"),
    # Another chain, another method, no chain at all: nothing for the configured network.
    ([challenge(method="stripe"), challenge(chain=4217), challenge(chain=None)], {},
     core.PaymentUnsupportedError, "MPP challenges: [method=stripe, tempo chainId=Some(4217), tempo chainId=None]"),
    ([challenge()], dict(pay_network="eip155:4217"), core.PaymentUnsupportedError,
     f"MPP challenges: [tempo chainId=Some({CHAIN})]"),
    ([challenge(amount="1e3")], {}, core.ConfigError, "MPP request missing/invalid amount"),
    ([challenge(expires="soon")], {}, core.ConfigError, "MPP challenge has an unparseable `expires` value: soon"),
])
async def test_refused_challenges_are_never_paid(server, challenges, config, exc, message):
    gateway(server, *challenges)
    with pytest.raises(exc) as info:
        await rpc_for(server, **config).call("eth_blockNumber", network="tempo")
    assert message in str(info.value)
    assert KEY[2:] not in str(info.value)
    request, = server.requests  # no paid re-send
    assert request.header("authorization") is None


async def test_rejected_charge_is_not_paid_again(server):
    header = www_authenticate(challenge())
    server.route("POST", GW, [Reply(402, headers={"WWW-Authenticate": header}),
                              Reply(402, body='{"error":"verification_failed","message":"bad tx"}',
                                    headers={"WWW-Authenticate": header})])
    with pytest.raises(core.PaymentRejectedError) as info:
        await rpc_for(server).call("eth_blockNumber", network="tempo")
    assert info.value.status == 402
    assert len(server.requests) == 2
