"""The x402 gateway's credit scheme against a loopback stand-in: the sign-in
(EIP-4361 judged by siwe, the Solana form by an Ed25519 verification through
PyNaCl), balance, faucet, metered calls and the credit purchase (its x402
credential recovered with eth-account), and the session dictionary."""
import base64
import json
import math

import pytest
import siwe
from eth_account import Account
from eth_account.messages import encode_typed_data
from nacl.signing import VerifyKey
from solders.keypair import Keypair
from solders.signature import Signature

import velmora_sdk._core as core
from fixtures import Reply

KEY = "0x" + "22" * 32
ACCOUNT = Account.from_key(KEY)
SOL = Keypair.from_seed(bytes(range(32)))
DEVNET = "solana:EtWTRABZaYq6iMfeYKouRu166VU2xqa1"
USDC = "0x036CbD53842c5426634e7929541eC2318f3dCF7e"
SESSION = {"token": "sess-secret", "exp_unix": 1704067200, "account_id": "acct"}
AUTH = {"token": "sess-secret", "expiresAt": "2024-01-01T00:00:00Z", "accountId": "acct", "extra": 1}


def rpc_for(server, scheme="x402", key=KEY, network="eip155:84532", max_amount="100000", path="/", timeout=None):
    payment = core.PaymentConfig(scheme=scheme, key=key, pay_network=network, asset=USDC, max_amount=max_amount,
                                 base_url_override=server.url(path))
    http = core.HttpConfig(timeout_secs=timeout) if timeout else None
    return core.VelmoraSdk(core.SdkFullConfig(http=http, rpc=core.RpcConfig(payment=payment))).rpc


async def test_evm_sign_in_is_a_verifiable_eip4361_message(server):
    server.route("POST", "/auth", Reply(200, body=AUTH))
    session = await rpc_for(server, path="///").gateway_authenticate()
    assert list(session.items()) == [("account_id", "acct"), ("exp_unix", 1704067200), ("token", "sess-secret")]
    [request] = server.requests
    body = request.json()
    assert request.body == json.dumps(body, separators=(",", ":"), sort_keys=True).encode()
    assert body["type"] == "siwx"
    message = siwe.SiweMessage.from_message(message=body["message"])
    message.verify(body["signature"])  # raises when the signature does not match
    host = server.url("/").removeprefix("http://").rstrip("/")
    assert message.address == ACCOUNT.address  # EIP-55 casing
    assert (message.domain, message.uri, message.chain_id) == (host, "https://" + host, 84532)
    assert len(message.nonce) == 64 and message.issued_at.endswith(".000Z")
    lines = body["message"].split("\n")
    assert len(lines) == 10 and lines[3].startswith("I accept the Velmora Terms of Service: ")


async def test_sign_in_domain_keeps_the_override_path(server):
    server.route("POST", "/gw/auth", Reply(200, body=AUTH))
    await rpc_for(server, path="/gw/").gateway_authenticate()
    lines = server.single().json()["message"].split("\n")
    host = server.url("/gw").removeprefix("http://")
    assert lines[0] == host + " wants you to sign in with your Ethereum account:"
    assert lines[5] == "URI: https://" + host


async def test_solana_sign_in_is_signed_over_the_message_bytes(server):
    server.route("POST", "/auth", Reply(200, body=AUTH))
    await rpc_for(server, key=str(SOL), network=DEVNET).gateway_authenticate()
    body = server.single().json()
    lines = body["message"].split("\n")
    assert lines[0].endswith(" wants you to sign in with your Solana account:")
    assert lines[1] == str(SOL.pubkey())
    assert lines[7] == "Chain ID: EtWTRABZaYq6iMfeYKouRu166VU2xqa1"
    signature = bytes(Signature.from_string(body["signature"]))
    VerifyKey(bytes(SOL.pubkey())).verify(body["message"].encode(), signature)


@pytest.mark.parametrize("config, message", [
    ({"scheme": "mpp"}, "x402 drawdown requires an EVM or Solana signer"),
    ({"network": "eip155:0x1"}, 'requires an eip155 pay network (e.g. eip155:84532), got "eip155:0x1"'),
    ({"network": "eip155:18446744073709551616"}, "requires an eip155 pay network"),
    ({"key": str(SOL), "network": "solana:"}, 'requires a solana pay network, got "solana:"'),
])
async def test_sign_in_configuration_errors(server, config, message):
    with pytest.raises(core.ConfigError, match=message.replace("(", r"\(").replace(")", r"\)")):
        await rpc_for(server, **config).gateway_authenticate()
    assert server.requests == []


@pytest.mark.parametrize("reply, error", [
    (Reply(401, body="denied"), core.ApiError),
    (Reply(200, body={"token": "sess-secret", "expiresAt": "2024-01-01T00:00:00Z"}), core.DecodeError),
    (Reply(200, body={**AUTH, "expiresAt": "soon"}), core.DecodeError),
])
async def test_sign_in_failures_never_show_the_token(server, reply, error):
    server.route("POST", "/auth", reply)
    with pytest.raises(error) as info:
        await rpc_for(server).gateway_authenticate()
    assert "sess-secret" not in str(info.value) and "sess-secret" not in getattr(info.value, "body", "")


@pytest.mark.parametrize("call, method, target, body, reply, result", [
    (lambda r: r.gateway_credits(SESSION), "GET", "/credits", b"",
     {"accountId": "a", "credits": 42, "extra": 1}, {"account_id": "a", "credits": 42}),
    (lambda r: r.gateway_drip(SESSION), "POST", "/drip", b"",
     {"accountId": "a", "transactionHash": "0xh"},
     {"account_id": "a", "amount_usdc": None, "network": None, "transaction_hash": "0xh", "transfer_id": None,
      "wallet_address": None}),
    (lambda r: r.gateway_drawdown_call("eth_blockNumber", SESSION, "base-sepolia"), "POST", "/base-sepolia",
     b'{"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]}', {"jsonrpc": "2.0", "result": "0x5"}, "0x5"),
    (lambda r: r.gateway_drawdown_call("m", ["sess-secret", 1, "a"], "n", {"b": 1, "a": 2}), "POST", "/n",
     b'{"id":1,"jsonrpc":"2.0","method":"m","params":{"a":2,"b":1}}', {"result": None}, None),
])
async def test_credit_operations(server, call, method, target, body, reply, result):
    server.set_default(Reply(200, body=reply))
    assert await call(rpc_for(server, scheme="mpp")) == result  # the signer kind does not matter
    request = server.single()
    assert (request.method, request.target, request.body) == (method, target, body)
    assert request.header("authorization") == "Bearer sess-secret"


@pytest.mark.parametrize("call, reply, error", [
    (lambda r: r.gateway_credits(SESSION), {"accountId": "a", "credits": -1}, core.DecodeError),
    (lambda r: r.gateway_credits(SESSION), {"accountId": "a", "credits": 1.5}, core.DecodeError),
    (lambda r: r.gateway_drip(SESSION), {"transactionHash": "0xh"}, core.DecodeError),
    (lambda r: r.gateway_drawdown_call("m", SESSION, "n"), {"error": {"code": -1, "message": "x"}}, core.RpcError),
    (lambda r: r.gateway_drawdown_call("m", SESSION, "n"), "not json", core.DecodeError),
])
async def test_credit_operation_bodies_that_fail(server, call, reply, error):
    server.set_default(Reply(200, body=reply))
    with pytest.raises(error):
        await call(rpc_for(server))


async def test_drawdown_refused_or_lost(server):
    server.set_default(Reply(401, body="expired"))
    with pytest.raises(core.ApiError) as info:
        await rpc_for(server).gateway_drawdown_call("m", SESSION, "n")
    assert (info.value.status, info.value.body, len(server.requests)) == (401, "expired", 1)
    server.set_default(Reply(200, body=b"{}", stall=math.inf))
    with pytest.raises(core.PaymentIndeterminateError):
        await rpc_for(server, timeout=1).gateway_drawdown_call("m", SESSION, "n")


@pytest.mark.parametrize("session, message", [
    ({"exp_unix": 1, "account_id": "a"}, "missing field `token`"),
    ({"token": "t", "account_id": "a"}, "missing field `exp_unix`"),
    ({"token": "t", "exp_unix": 1.5, "account_id": "a"}, "invalid type: floating point `1.5`, expected i64"),
    ({"token": "t", "exp_unix": "sess-secret", "account_id": "a"}, "invalid type: string, expected i64"),
    (["t", 1], "invalid length 2, expected struct GatewaySession with 3 elements"),
    (["t", 1, "a", 4], "invalid length 4, expected fewer elements in array"),
    ("sess-secret", "invalid type: string, expected struct GatewaySession"),
])
def test_unreadable_sessions_are_refused_at_the_call(session, message):
    with pytest.raises(core.ConfigError) as info:
        core.VelmoraSdk(core.SdkFullConfig()).rpc.gateway_credits(session)
    assert str(info.value) == ("Configuration error: session must be a dict from gateway_authenticate "
                               "({token, exp_unix, account_id}): " + message)


def test_purchase_arguments_convert_network_first():
    rpc = core.VelmoraSdk(core.SdkFullConfig()).rpc
    with pytest.raises(TypeError, match="argument 'network'"):
        rpc.gateway_buy_credits({}, 5)
    with pytest.raises(ValueError):
        rpc.gateway_credits({"token": object()})


def offer(amount, **extra):
    return {"scheme": "exact", "network": "eip155:84532", "asset": USDC.lower(), "amount": amount,
            "payTo": "0x" + "ee" * 20, "maxTimeoutSeconds": 300,
            "extra": {"name": "USDC", "version": "2", **extra}}


def purchase(server, offers, paid=None):
    challenge = Reply(402, body={"x402Version": 2, "accepts": offers})
    server.route("POST", "/base-sepolia", lambda r: challenge if r.header("payment-signature") is None
                 else (paid or Reply(200, body="ok")))
    server.route("GET", "/credits", Reply(200, body={"accountId": "acct", "credits": 7}))


def credential_signer(credential):
    auth = credential["payload"]["authorization"]
    typed = {
        "types": {
            "EIP712Domain": [{"name": "name", "type": "string"}, {"name": "version", "type": "string"},
                             {"name": "chainId", "type": "uint256"},
                             {"name": "verifyingContract", "type": "address"}],
            "TransferWithAuthorization": [
                {"name": "from", "type": "address"}, {"name": "to", "type": "address"},
                {"name": "value", "type": "uint256"}, {"name": "validAfter", "type": "uint256"},
                {"name": "validBefore", "type": "uint256"}, {"name": "nonce", "type": "bytes32"}],
        },
        "primaryType": "TransferWithAuthorization",
        "domain": {"name": "USDC", "version": "2", "chainId": 84532, "verifyingContract": USDC},
        "message": {"from": auth["from"], "to": auth["to"], "value": int(auth["value"]),
                    "validAfter": int(auth["validAfter"]), "validBefore": int(auth["validBefore"]),
                    "nonce": bytes.fromhex(auth["nonce"][2:])},
    }
    return Account.recover_message(encode_typed_data(full_message=typed),
                                   signature=credential["payload"]["signature"])


async def test_purchase_pays_the_highest_credit_offer_once(server):
    purchase(server, [offer("1000"), offer("50000"), offer("9", name="GatewayWalletBatched")])
    assert await rpc_for(server).gateway_buy_credits(SESSION, "base-sepolia") == {"account_id": "acct", "credits": 7}
    probe, paid, balance = server.requests
    assert probe.body == paid.body == b'{"id":1,"jsonrpc":"2.0","method":"eth_chainId","params":[]}'
    assert balance.target == "/credits"
    assert {r.header("authorization") for r in server.requests} == {"Bearer sess-secret"}
    credential = json.loads(base64.b64decode(paid.header("payment-signature")))
    assert credential["accepted"]["amount"] == "50000" and credential["x402Version"] == 2
    assert credential_signer(credential) == ACCOUNT.address


async def test_purchase_without_a_challenge_only_reads_the_balance(server):
    server.route("POST", "/base-sepolia", Reply(200, body="free"))
    server.route("GET", "/credits", Reply(200, body={"accountId": "acct", "credits": 7}))
    assert (await rpc_for(server).gateway_buy_credits(SESSION, "base-sepolia"))["credits"] == 7
    assert [r.header("payment-signature") for r in server.requests] == [None, None]


@pytest.mark.parametrize("offers, config, message", [
    ([offer("1000"), offer("50000")], {"max_amount": "10000"},
     "the credit-drawdown offer for eip155:84532/" + USDC + " is 50000 base units, above max_amount 10000; "
     "raise max_amount to at least 50000. Full menu: "),
    ([offer("1000")], {}, "no credit-drawdown offer for eip155:84532/" + USDC + ". "),
    ([offer("5", name="GatewayWalletBatched"), {**offer("1"), "amount": 5}, offer("7")], {},
     "no credit-drawdown offer"),
    ([offer("1"), offer("2")], {"scheme": "mpp"}, "a Tempo signer cannot pay an x402 challenge"),
])
async def test_purchase_refusals_pay_nothing(server, offers, config, message):
    purchase(server, offers)
    with pytest.raises(core.PaymentUnsupportedError) as info:
        await rpc_for(server, **config).gateway_buy_credits(SESSION, "base-sepolia")
    assert message in str(info.value)
    assert len(server.requests) == 1


async def test_purchase_over_ceiling_notes(server):
    purchase(server, [offer("1000"), offer("50000"), offer("5", name="GatewayWalletBatched")])
    with pytest.raises(core.PaymentUnsupportedError) as info:
        await rpc_for(server, max_amount="10000").gateway_buy_credits(SESSION, "base-sepolia")
    assert str(info.value).endswith(
        f"skipped: [eip155:84532/{USDC.lower()}: GatewayWalletBatched (nanopayment), "
        f"eip155:84532/{USDC}: credit amount 50000 exceeds max_amount 10000]")


@pytest.mark.parametrize("paid, error", [
    (Reply(402, body="insufficient"), core.PaymentRejectedError),
    (Reply(200, body="ok", delay=3), core.PaymentIndeterminateError),
])
async def test_paid_resend_is_never_repeated(server, paid, error):
    purchase(server, [offer("1000"), offer("2000")], paid=paid)
    with pytest.raises(error) as info:
        await rpc_for(server, timeout=1).gateway_buy_credits(SESSION, "base-sepolia")
    if error is core.PaymentRejectedError:
        assert (info.value.status, info.value.body) == (402, "insufficient")
    assert len(server.requests) == 2
