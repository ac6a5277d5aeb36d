"""The `data` member of a JSON-RPC error object on every road that reads one
(direct and session-token lanes, the x402 and MPP charge lanes paid and
unpaid, MPP session calls, credit drawdown calls): whatever value it holds,
the caller gets RpcError with the error's code and message. A repeated
`data` keeps its last value, as a repeated key inside a result does; a value
the reader refuses (a number beyond the float range, a lone surrogate) gives
`data` None."""
from __future__ import annotations

import json
import time

import mpp
import pytest

import velmora_sdk._core as core
from fixtures import Reply
from fixtures.tempo import CHAIN, ESCROW, KEY, PAYEE, ROUTE, TOKEN, channel

EVM_KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
USDC = "0x036CbD53842c5426634e7929541eC2318f3dCF7e"
CODE, MESSAGE = 3, "execution reverted"
REVERT = "0x08c379a0"

# (case, members of "data" as sent, `data` the caller sees). The members sit
# between "code" and "message": the order of the members does not matter.
DATA = [
    ("kept", '"data":{"reason":"0x08c379a0"}', {"reason": REVERT}),
    ("given twice", '"data":"0x01","data":{"reason":"0x08c379a0"}', {"reason": REVERT}),
    ("given twice, null last", '"data":"0x01","data":null', None),
    ("a refused value given first", '"data":1e400,"data":"0x08c379a0"', REVERT),
    ("beyond the float range", '"data":1e400', None),
    ("below the float range", '"data":-1e400', None),
    ("beyond the float range inside", '"data":{"reason":"0x08c379a0","gas":[1,1e400]}', None),
    ("lone surrogate inside", '"data":["0x08c379a0","\\ud800"]', None),
    ("key repeated inside", '"data":{"reason":"0x01","reason":"0x08c379a0"}', {"reason": REVERT}),
]


def error_body(members: str) -> str:
    return f'{{"jsonrpc":"2.0","id":1,"error":{{"code":{CODE},{members},"message":"{MESSAGE}"}}}}'


def sdk(**rpc) -> core.VelmoraSdk:
    return core.VelmoraSdk(core.SdkFullConfig(api_key="k", rpc=core.RpcConfig(**rpc)))


def pay(server, scheme, key, network, asset, path="/gw/", max_amount="1000"):
    return core.PaymentConfig(scheme=scheme, key=key, pay_network=network, asset=asset,
                              max_amount=max_amount, base_url_override=server.url(path))


# Each lane scripts the server so that the JSON-RPC answer is `reply`, and
# makes the call.

async def direct(server, reply):
    server.route("POST", "/rpc", reply)
    return await sdk(endpoint_url=server.url("/rpc")).rpc.call("eth_call")


async def token(server, reply):
    expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
    server.route("POST", "/admin/tooling-access/token", Reply(200, body={
        "data": {"endpoint_url": server.url("/rpc"), "token": "t", "expires_at": expires}}))
    server.route("POST", "/rpc", reply)
    config = core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=server.url("/admin/")))
    return await core.VelmoraSdk(config).rpc.call("eth_call")


def x402_challenge():
    offer = {"scheme": "exact", "network": "eip155:84532", "asset": USDC.lower(), "amount": "100",
             "payTo": PAYEE, "maxTimeoutSeconds": 300, "extra": {"name": "USDC", "version": "2"}}
    return Reply(402, body=json.dumps({"x402Version": 2, "accepts": [offer]}))


def mpp_charge_challenge():
    ch = mpp.Challenge.create(secret_key="s", realm="gw", method="tempo", intent="charge",
                              request={"amount": "1000", "currency": TOKEN, "recipient": PAYEE,
                                       "methodDetails": {"chainId": CHAIN}},
                              expires="2099-01-01T00:00:00Z")
    return Reply(402, body=b"", headers={"WWW-Authenticate": mpp.format_www_authenticate(ch, realm="gw")})


async def x402_paid(server, reply):
    server.route("POST", "/gw/base-sepolia", [x402_challenge(), reply])
    rpc = sdk(payment=pay(server, "x402", EVM_KEY, "eip155:84532", USDC)).rpc
    return await rpc.call("eth_call", network="base-sepolia")


async def x402_unpaid(server, reply):
    server.route("POST", "/gw/base-sepolia", reply)
    rpc = sdk(payment=pay(server, "x402", EVM_KEY, "eip155:84532", USDC)).rpc
    return await rpc.call("eth_call", network="base-sepolia")


async def mpp_charge_paid(server, reply):
    server.route("POST", "/gw/tempo", [mpp_charge_challenge(), reply])
    rpc = sdk(payment=pay(server, "mpp", KEY, f"eip155:{CHAIN}", TOKEN)).rpc
    return await rpc.call("eth_call", network="tempo")


async def mpp_charge_unpaid(server, reply):
    server.route("POST", "/gw/tempo", reply)
    rpc = sdk(payment=pay(server, "mpp", KEY, f"eip155:{CHAIN}", TOKEN)).rpc
    return await rpc.call("eth_call", network="tempo")


async def mpp_session(server, reply):
    request = {"amount": "10", "currency": TOKEN, "recipient": PAYEE,
               "methodDetails": {"chainId": CHAIN, "escrowContract": ESCROW}}
    ch = mpp.Challenge(id="ch-1", method="tempo", intent="session", request=request,
                       expires="2099-01-01T00:00:00Z")
    server.route("POST", ROUTE, Reply(402, body=b"", headers={
        "WWW-Authenticate": mpp.format_www_authenticate(ch, realm="gateway")}))
    server.route("POST", "/session/base", reply)
    rpc = sdk(payment=pay(server, "mpp", KEY, f"eip155:{CHAIN}", TOKEN, path="/", max_amount="1000000")).rpc
    return await rpc.mpp_session_call("eth_call", "base", channel(), "30")


async def drawdown(server, reply):
    server.route("POST", "/base", reply)
    rpc = sdk(payment=pay(server, "x402", EVM_KEY, "eip155:84532", USDC, path="/")).rpc
    session = {"token": "sess", "exp_unix": 1704067200, "account_id": "a"}
    return await rpc.gateway_drawdown_call("eth_call", session, "base")


# (lane, status of the JSON-RPC answer). The paid roads read any answer they
# hand on as if its status were 200; an answer outside 2xx after a payment is
# their own failure, so only their unpaid answers come with another status.
LANES = [
    (direct, 200), (direct, 500), (token, 200), (token, 500),
    (x402_paid, 200), (x402_unpaid, 500), (mpp_charge_paid, 200), (mpp_charge_unpaid, 500),
    (mpp_session, 200), (drawdown, 200),
]


@pytest.mark.parametrize("lane, status", [pytest.param(*lane, id=f"{lane[0].__name__}-{lane[1]}")
                                          for lane in LANES])
@pytest.mark.parametrize("members, data", [pytest.param(m, d, id=case) for case, m, d in DATA])
async def test_error_data_never_costs_code_and_message(server, lane, status, members, data):
    reply = Reply(status, body=error_body(members), headers={"Content-Type": "application/json"})
    with pytest.raises(core.RpcError) as info:
        await lane(server, reply)
    assert type(info.value) is core.RpcError
    assert (info.value.code, info.value.message, info.value.data) == (CODE, MESSAGE, data)
    assert str(info.value) == f"JSON-RPC error (code {CODE}): {MESSAGE}"


@pytest.mark.parametrize("members, message", [
    # The JSON grammar and the nesting limit hold for "data" as for any
    # skipped value, and with the same messages.
    ('"data":1e', "invalid number"),
    ('"data":[1,]', "expected value at line 1 column 53"),
    ('"data":' + "[" * 127 + "]" * 127, "recursion limit exceeded"),
    # Code and message keep their reader rules whatever "data" holds.
    ('"code":4,"data":1', "duplicate field `code`"),
    ('"data":1,"message":"m"', "duplicate field `message`"),
])
@pytest.mark.parametrize("status", [200, 500])
async def test_unreadable_error_objects_still_make_the_reply_undecodable(server, members, message, status):
    body = error_body(members)
    server.route("POST", "/rpc", Reply(status, body=body))
    with pytest.raises((core.DecodeError, core.ApiError)) as info:
        await sdk(endpoint_url=server.url("/rpc")).rpc.call("eth_call")
    assert info.value.body == body
    if status == 200:
        assert type(info.value) is core.DecodeError and message in str(info.value)
    else:
        assert type(info.value) is core.ApiError and info.value.status == 500
