"""x402 per-request payments, judged by the x402 package and solders.

A loopback gateway answers the unpaid call with 402 and its offers, then
checks the PAYMENT-SIGNATURE of the paid re-send with x402's own types and
exact-scheme verifiers (EVM and Solana; solders checks the payer's
signature) before it answers the JSON-RPC result.
"""

import base64
import json

import pytest
from eth_account import Account
from solders.message import to_bytes_versioned
from solders.signature import Signature
from solders.transaction import VersionedTransaction
from x402.mechanisms.evm.exact.facilitator import ExactEvmScheme
from x402.mechanisms.svm.exact.facilitator import ExactSvmScheme
from x402.schemas import PaymentPayload, PaymentRequirements

import velmora_sdk._core as core
from fixtures import Reply

KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
USDC = "0x036CbD53842c5426634e7929541eC2318f3dCF7e"
PAY_TO = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C"
RESULT = {"jsonrpc": "2.0", "id": 1, "result": "0x10"}


class StubChain:
    """The chain side of x402's facilitator: the payer is an EOA, the asset a contract."""

    def get_addresses(self):
        return ["0x0000000000000000000000000000000000000001"]

    def get_code(self, address):
        return b"\x60\x00" if address.lower() == USDC.lower() else b""


def evm_offer(amount="10000", **extra):
    return {"scheme": "exact", "network": "eip155:84532", "asset": USDC.lower(), "amount": amount,
            "payTo": PAY_TO, "maxTimeoutSeconds": 300, "extra": {"name": "USDC", "version": "2", **extra}}


def paid_rpc(server, pay_network="eip155:84532", asset=USDC, max_amount="10000", key=KEY, **kw):
    payment = core.PaymentConfig(scheme="x402", key=key, pay_network=pay_network, asset=asset,
                                 max_amount=max_amount, base_url_override=server.url("/gw/"), **kw)
    config = core.SdkFullConfig(api_key="k", rpc=core.RpcConfig(payment=payment))
    return core.VelmoraSdk(config).rpc


def gateway(server, offers, check, receipt=None):
    """402 with the offers to an unpaid call; `check` judges a paid one."""

    def handle(req):
        sig = req.header("payment-signature")
        if sig is None:
            return Reply(402, body=json.dumps({"x402Version": 2, "accepts": offers}))
        check(json.loads(base64.b64decode(sig)))
        headers = {"Content-Type": "application/json"}
        if receipt is not None:
            headers["payment-receipt"] = receipt
        return Reply(200, body=json.dumps(RESULT), headers=headers)

    server.route("POST", "/gw/base-sepolia", handle)


async def test_evm_credential_verifies_with_x402(server):
    verdicts = []
    offers = [{"network": "solana:x", "asset": "m", "amount": "1"}, evm_offer("20000"), evm_offer("10000")]

    def check(credential):
        payload = PaymentPayload.model_validate(credential)
        requirements = PaymentRequirements.model_validate({**offers[2], "asset": USDC})
        verdict, _ = ExactEvmScheme(StubChain())._verify(payload, requirements, simulate=False)
        verdicts.append((verdict, credential))

    receipt = base64.urlsafe_b64encode(json.dumps(
        {"method": "x402", "status": "success", "reference": "0xabc"}).encode()).decode().rstrip("=")
    gateway(server, offers, check, receipt)
    out = await paid_rpc(server).call_with_receipt("eth_blockNumber", network="base-sepolia")
    assert out == {"payment_receipt": {"method": "x402", "reference": "0xabc", "status": "success",
                                       "timestamp": ""}, "result": "0x10"}
    (verdict, credential), = verdicts
    assert verdict.is_valid, verdict
    assert credential["accepted"] == offers[2]
    assert credential["payload"]["authorization"]["from"] == Account.from_key(KEY).address.lower()
    first, second = server.requests
    assert first.body == second.body
    assert first.header("payment-signature") is None


async def test_every_offer_over_the_ceiling_is_refused_unpaid(server):
    gateway(server, [evm_offer("20000")], lambda c: pytest.fail("paid"))
    with pytest.raises(core.PaymentUnsupportedError) as e:
        await paid_rpc(server).call("eth_blockNumber", network="base-sepolia")
    assert "the cheapest is 20000 base units" in str(e.value)
    assert len(server.requests) == 1


async def test_solana_credential_verifies_with_x402(server):
    from solders.keypair import Keypair

    payer = Keypair()
    fee_payer = Keypair().pubkey()
    mint = "EPjFWdd5AufqCSqeM2qdzvzBA5TPfZRMoYv4QJmDTX2Z"
    program = "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"
    blockhash = "4ruaGCyaofHWGxPFXFVjuEJCdfBGZ2wCtEx6LzdzVqtV"

    def node(req):
        body = req.json()
        if body["method"] == "getAccountInfo":
            assert body["params"] == [mint, {"commitment": "finalized", "encoding": "jsonParsed"}]
            value = {"owner": program, "data": {"parsed": {"info": {"decimals": 6}}}}
            return Reply(200, body=json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"value": value}}))
        return Reply(200, body=json.dumps({"jsonrpc": "2.0", "id": 1,
                                           "result": {"value": {"blockhash": blockhash}}}))

    server.route("POST", "/sol", node)
    seen = []
    offer = {"scheme": "exact", "network": "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp", "asset": mint,
             "amount": "1500", "payTo": str(Keypair().pubkey()), "maxTimeoutSeconds": 300,
             "extra": {"feePayer": str(fee_payer), "memo": "abc"}}

    class FeePayer:
        """The facilitator's side: it manages the fee payer and simulates nothing."""

        def get_addresses(self):
            return [str(fee_payer)]

        def sign_transaction(self, transaction, fee_payer_address, network):
            return transaction

        def simulate_transaction(self, transaction, network):
            pass

    def check(credential):
        verdict = ExactSvmScheme(FeePayer()).verify(PaymentPayload.model_validate(credential),
                                                     PaymentRequirements.model_validate(offer))
        seen.append((verdict, VersionedTransaction.from_bytes(base64.b64decode(credential["payload"]["transaction"]))))

    gateway(server, [offer], check)
    rpc = paid_rpc(server, pay_network=offer["network"], asset=mint, key=str(payer), max_amount="1500",
                   svm_rpc_url=server.url("/sol"))
    assert await rpc.call("getSlot", network="base-sepolia") == "0x10"
    (verdict, tx), = seen
    # Mint, recipient's token account, amount, memo and instruction layout.
    assert verdict.is_valid, verdict
    assert verdict.payer == str(payer.pubkey())
    keys = tx.message.account_keys
    assert keys[0] == fee_payer and payer.pubkey() in keys
    assert str(tx.message.recent_blockhash) == blockhash
    # The fee payer's signature is left empty for the gateway; the payer's is made.
    assert tx.signatures[0] == Signature.default()
    assert tx.signatures[1].verify(payer.pubkey(), to_bytes_versioned(tx.message))
