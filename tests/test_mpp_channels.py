"""MPP payment channels against a loopback stand-in of the MPP gateway: the
session challenge probe, the credentials of open, top-up, close, status and
session calls (judged by pympp and, for the vouchers, by eth-account's EIP-712
recovery), the channel dictionary and the arguments refused at the call."""
import math

import mpp
import pytest
from eth_account import Account
from eth_account.messages import encode_typed_data

import velmora_sdk._core as core
from fixtures import Reply
from fixtures.tempo import ADDRESS, CHAIN, ESCROW, KEY, PAYEE, ROUTE, TOKEN, channel, receipt


def challenge_header(amount="10", currency=TOKEN, chain=CHAIN, expires="2099-01-01T00:00:00Z"):
    request = {"amount": amount, "currency": currency, "recipient": PAYEE,
               "methodDetails": {"chainId": chain, "escrowContract": ESCROW}}
    ch = mpp.Challenge(id="ch-1", method="tempo", intent="session", request=request, expires=expires)
    return mpp.format_www_authenticate(ch, realm="gateway")


def gateway(server, paid=None, **challenge):
    """Unpaid requests get the 402 challenge; paid ones the given reply."""
    header = challenge_header(**challenge)

    def answer(request):
        if request.header("authorization") is None:
            return Reply(402, body=b"", headers={"WWW-Authenticate": header})
        return paid or Reply(200, body=b"")
    server.route("POST", ROUTE, answer)


def rpc_for(server, max_amount="1000000", asset=TOKEN, timeout=None):
    payment = core.PaymentConfig(scheme="mpp", key=KEY, pay_network=f"eip155:{CHAIN}", asset=asset,
                                 max_amount=max_amount, base_url_override=server.url("/"))
    http = core.HttpConfig(timeout_secs=timeout) if timeout else None
    return core.VelmoraSdk(core.SdkFullConfig(http=http, rpc=core.RpcConfig(payment=payment))).rpc


def credentials(server):
    """The credentials sent, parsed by pympp."""
    out = []
    for r in server.requests:
        auth = r.header("authorization")
        if auth:
            out.append(mpp.parse_authorization(auth))
    return out


def voucher_signer(channel_id, cumulative, signature):
    typed = {
        "types": {
            "EIP712Domain": [{"name": "name", "type": "string"}, {"name": "version", "type": "string"},
                             {"name": "chainId", "type": "uint256"},
                             {"name": "verifyingContract", "type": "address"}],
            "Voucher": [{"name": "channelId", "type": "bytes32"}, {"name": "cumulativeAmount", "type": "uint128"}],
        },
        "primaryType": "Voucher",
        "domain": {"name": "Tempo Stream Channel", "version": "1", "chainId": CHAIN,
                   "verifyingContract": ESCROW},
        "message": {"channelId": bytes.fromhex(channel_id[2:]), "cumulativeAmount": cumulative},
    }
    return Account.recover_message(encode_typed_data(full_message=typed), signature=signature).lower()


async def test_open_signs_the_first_voucher_and_returns_the_channel(server):
    gateway(server)
    opened = await rpc_for(server).mpp_open("1000")
    assert list(opened) == ["authorized_signer", "chain_id", "channel_id", "cumulative_spent", "deposit",
                            "escrow_contract", "payee", "per_call", "salt", "token"]
    assert opened["chain_id"] == CHAIN and opened["deposit"] == "1000"
    assert opened["cumulative_spent"] == opened["per_call"] == "10"
    assert (opened["token"], opened["payee"], opened["escrow_contract"]) == (TOKEN, PAYEE, ESCROW)
    assert opened["authorized_signer"] == ADDRESS and len(opened["salt"]) == 66

    [probe, post] = server.requests
    assert probe.target == post.target == ROUTE
    assert probe.json() == post.json() == {"id": 1, "jsonrpc": "2.0", "method": "eth_chainId", "params": []}
    [cred] = credentials(server)
    assert (cred.challenge.id, cred.challenge.method, cred.challenge.intent) == ("ch-1", "tempo", "session")
    assert cred.source == f"did:pkh:eip155:{CHAIN}:{ADDRESS}"
    p = cred.payload
    assert (p["action"], p["type"], p["authorizedSigner"]) == ("open", "transaction", ADDRESS)
    assert p["channelId"] == opened["channel_id"] and p["cumulativeAmount"] == "10"
    assert p["transaction"].startswith("0x78")
    assert voucher_signer(p["channelId"], 10, p["signature"]) == ADDRESS


@pytest.mark.parametrize("deposit, sent", [("1000000", 2), ("1000001", 0)])
async def test_open_deposit_is_held_to_max_amount(server, deposit, sent):
    gateway(server)
    rpc = rpc_for(server)
    if sent:
        assert (await rpc.mpp_open(deposit))["deposit"] == deposit
    else:
        with pytest.raises(core.PaymentUnsupportedError, match="requested channel deposit 1000001 exceeds "
                                                               "max_amount 1000000"):
            await rpc.mpp_open(deposit)
    assert len(server.requests) == sent


@pytest.mark.parametrize("challenge, message", [
    ({"currency": "0x" + "99" * 20}, "MPP currency 0x9999"),
    ({"amount": "2000"}, "per-call price 2000 exceeds the requested deposit 1000"),
    ({"chain": 4217}, r"no tempo/session challenge for eip155:42431 \(offered: eip155:4217\)"),
])
async def test_open_refuses_a_challenge_it_may_not_pay(server, challenge, message):
    gateway(server, **challenge)
    with pytest.raises(core.PaymentUnsupportedError, match=message):
        await rpc_for(server).mpp_open("1000")
    assert len(server.requests) == 1  # the probe only: nothing paid


async def test_top_up_adds_to_the_deposit(server):
    gateway(server)
    updated = await rpc_for(server).mpp_top_up(channel(note="mine"), " 50\n")
    assert updated == {k: v for k, v in channel(deposit="150").items()}
    [cred] = credentials(server)
    assert cred.payload["action"] == "topUp" and cred.payload["additionalDeposit"] == "50"
    assert cred.payload["channelId"] == "0x" + "01" * 32


async def test_top_up_is_held_to_max_amount(server):
    gateway(server)
    with pytest.raises(core.PaymentUnsupportedError, match="top-up 101 exceeds max_amount 100"):
        await rpc_for(server, max_amount="100").mpp_top_up(channel(), "101")
    assert server.requests == []


async def test_close_settles_the_stored_spend(server):
    gateway(server)
    assert await rpc_for(server).mpp_close(channel(cumulative_spent="37")) is None
    [cred] = credentials(server)
    assert cred.payload["action"] == "close" and cred.payload["cumulativeAmount"] == "37"
    assert voucher_signer(cred.payload["channelId"], 37, cred.payload["signature"]) == ADDRESS


async def test_status_advances_the_voucher_and_reads_the_receipt(server):
    gateway(server, paid=Reply(200, headers={"Payment-Receipt": receipt("100", "90")}))
    status = await rpc_for(server).mpp_status(channel(cumulative_spent="90"))
    assert status == {"accepted_cumulative": "100", "channel_id": "0x" + "01" * 32, "spent": "90"}
    [cred] = credentials(server)
    assert cred.payload["action"] == "voucher" and cred.payload["cumulativeAmount"] == "100"


async def test_status_without_room_sends_nothing(server):
    gateway(server)
    with pytest.raises(core.PaymentUnsupportedError,
                       match=r"no room for a status probe \(it costs 10 of the 5 remaining\)"):
        await rpc_for(server).mpp_status(channel(cumulative_spent="95"))
    assert server.requests == []


async def test_status_needs_the_receipt_header(server):
    gateway(server)
    with pytest.raises(core.ConfigError, match="carried no Payment-Receipt header"):
        await rpc_for(server).mpp_status(channel())


async def test_session_call_pays_the_network_route(server):
    gateway(server)
    server.route("POST", "/session/base-mainnet", Reply(200, body={"jsonrpc": "2.0", "id": 1, "result": "0x10"}))
    rpc = rpc_for(server)
    assert await rpc.mpp_session_call("eth_blockNumber", "base-mainnet", channel(), "100") == "0x10"
    probe, call = server.requests
    assert probe.target == ROUTE and call.target == "/session/base-mainnet"
    assert call.body == b'{"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]}'
    [cred] = credentials(server)
    assert cred.payload["cumulativeAmount"] == "100"
    assert voucher_signer(cred.payload["channelId"], 100, cred.payload["signature"]) == ADDRESS


@pytest.mark.parametrize("reply, error, check", [
    (Reply(200, body={"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "nope"}}),
     core.RpcError, lambda e: e.code == -32601),
    (Reply(402, body="pay more"), core.ApiError, lambda e: (e.status, e.body) == (402, "pay more")),
    (Reply(200, body="<html>"), core.DecodeError, lambda e: True),
    (Reply(200, body=b"x", stall=math.inf), core.PaymentIndeterminateError, lambda e: True),
])
async def test_session_call_failures(server, reply, error, check):
    gateway(server)
    server.route("POST", "/session/base", reply)
    with pytest.raises(error) as info:
        await rpc_for(server, timeout=1).mpp_session_call("m", "base", channel(), "30", [1])
    assert check(info.value)


async def test_session_call_beyond_the_deposit_is_refused(server):
    with pytest.raises(core.PaymentUnsupportedError,
                       match="voucher cumulative 101 exceeds channel deposit 100; top up first"):
        await rpc_for(server).mpp_session_call("m", "base", channel(), "101")
    assert server.requests == []


async def test_channel_of_another_asset_is_refused(server):
    with pytest.raises(core.PaymentUnsupportedError, match="is not the configured asset"):
        await rpc_for(server).mpp_close(channel(token="0x" + "77" * 20))
    assert server.requests == []


PREFIX = "Configuration error: "


@pytest.mark.parametrize("call, error, message", [
    (lambda r: r.mpp_open(100), TypeError, "argument 'deposit'"),
    (lambda r: r.mpp_open("1e3"), core.ConfigError,
     PREFIX + 'deposit must be a decimal base-unit amount as a string, got "1e3"'),
    (lambda r: r.mpp_top_up([], 5), TypeError, "argument 'additional_deposit'"),
    (lambda r: r.mpp_top_up([], "x"), core.ConfigError, PREFIX + "channel must be a dict from mpp_open/mpp_top_up"),
    (lambda r: r.mpp_top_up(channel(), "-1"), core.ConfigError, PREFIX + "additional_deposit must be"),
    (lambda r: r.mpp_close({**channel(), "deposit": 1000.0}), core.ConfigError,
     PREFIX + "channel deposit must be a non-negative integer"),
    (lambda r: r.mpp_close(channel(deposit=-5)), core.ConfigError,
     PREFIX + "channel deposit must be a non-negative integer"),
    (lambda r: r.mpp_close(channel(deposit=True)), core.ConfigError,
     PREFIX + "channel deposit must be a decimal string or integer, got true"),
    (lambda r: r.mpp_close(channel(per_call="1e3")), core.ConfigError,
     PREFIX + 'per_call must be a decimal base-unit amount as a string, got "1e3"'),
    (lambda r: r.mpp_close(channel(chain_id="42431")), core.ConfigError, PREFIX + "channel is missing chain_id"),
    (lambda r: r.mpp_close({k: v for k, v in channel().items() if k != "salt"}), core.ConfigError,
     PREFIX + "channel is missing salt"),
    (lambda r: r.mpp_close(channel(deposit=2**64)), ValueError, "integer out of range"),
    (lambda r: r.mpp_status(channel(payee=object())), ValueError, "unsupported type"),
    (lambda r: r.mpp_session_call("m", "n", channel(), "12.0"), core.ConfigError,
     PREFIX + 'new_cumulative must be a decimal base-unit amount as a string, got "12.0"'),
    (lambda r: r.mpp_session_call("m", None, channel(), "1"), TypeError, "argument 'network'"),
    (lambda r: r.mpp_session_call("m", "n", channel(), "1", object()), ValueError, "unsupported type"),
])
def test_arguments_are_refused_at_the_call(call, error, message):
    rpc = core.VelmoraSdk(core.SdkFullConfig()).rpc
    with pytest.raises(error) as info:
        call(rpc)  # no running loop: reaching it would raise RuntimeError instead
    assert str(info.value).startswith(message)


async def test_channel_amounts_as_integers_and_wide_strings_are_read(server):
    gateway(server)
    wide = str(2**128 - 1)
    updated = await rpc_for(server, max_amount=wide).mpp_top_up(
        channel(deposit=7, cumulative_spent=0, per_call="+10"), "1")
    assert (updated["deposit"], updated["cumulative_spent"], updated["per_call"]) == ("8", "0", "10")
    with pytest.raises(core.PaymentUnsupportedError, match="exceeds the largest base-unit amount"):
        await rpc_for(server, max_amount=wide).mpp_top_up(channel(deposit=wide), "1")


async def test_without_payment_settings(server):
    rpc = core.VelmoraSdk(core.SdkFullConfig()).rpc
    with pytest.raises(core.ConfigError, match="no payment lane configured"):
        rpc.payment_address()
    with pytest.raises(core.ConfigError, match="no payment lane configured"):
        await rpc.mpp_open("1")
    assert rpc_for(server).payment_address() == ADDRESS
