#!/usr/bin/env python3
"""Regenerates tests/core/payment/credential_vectors.inc.

Expected credentials come from independent libraries, never from our C++:

- x402 credentials (EVM): the EIP-712 signature is made by eth-account, the
  credential object is written by the standard library, and the result is
  read back with x402's own PaymentPayload type and verified with x402's
  exact-scheme EVM facilitator (stub chain signer, signature recovery by
  x402/eth-keys);
- MPP charge credentials: the Authorization value is written by pympp from
  the Tempo hand-off bytes of the signer vectors (tests/core/crypto), and the
  challenge header by pympp as well.

Usage: .venv/bin/python tests/vectors/gen_rpc_payment_vectors.py
"""

import base64
import json
import os
import re

from eth_account import Account
from mpp import Challenge, ChallengeEcho, Credential
from x402.mechanisms.evm.eip712 import hash_eip3009_authorization
from x402.mechanisms.evm.exact.facilitator import ExactEvmScheme
from x402.mechanisms.evm.types import ExactEIP3009Payload
from x402.mechanisms.evm.verify import verify_eoa_signature
from x402.schemas import PaymentPayload, PaymentRequirements

from typed_data import TWA_TYPES

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "core", "payment", "credential_vectors.inc")
SIGNER_VECTORS = os.path.join(HERE, "..", "core", "crypto", "payment_vectors.inc")

NOW = 4_000_000_000  # a fixed clock reading well in the future


def c_str(s: str) -> str:
    return json.dumps(s)


class StubChain:
    """Just enough of a facilitator chain signer for x402's verify: the payer
    is an EOA (no code) and the asset is a contract."""

    def __init__(self, asset):
        self.asset = asset.lower()

    def get_addresses(self):
        return ["0x0000000000000000000000000000000000000001"]

    def get_code(self, address):
        return b"\x60\x00" if address.lower() == self.asset else b""

    def read_contract(self, *args, **kwargs):
        raise AssertionError("no contract reads expected")

    def verify_typed_data(self, *args, **kwargs):
        raise AssertionError("EOA path expected")


def evm_case(key, pay_network, asset, offer, version, nonce_hex):
    chain_id = int(pay_network.split(":", 1)[1])
    timeout = offer.get("maxTimeoutSeconds")
    if not (isinstance(timeout, int) and not isinstance(timeout, bool) and timeout >= 0):
        timeout = 60
    amount = int(offer["amount"].lstrip("+"))
    acct = Account.from_key(key)
    message = {
        "from": acct.address.lower(),
        "to": offer["payTo"],
        "value": amount,
        "validAfter": 0,
        "validBefore": NOW + timeout,
        "nonce": bytes.fromhex(nonce_hex),
    }
    typed = {
        "types": TWA_TYPES,
        "primaryType": "TransferWithAuthorization",
        "domain": {
            "name": offer["extra"]["name"],
            "version": offer["extra"]["version"],
            "chainId": chain_id,
            "verifyingContract": asset,
        },
        "message": message,
    }
    sig = Account.sign_typed_data(key, full_message=typed).signature
    credential = {
        "accepted": offer,
        "payload": {
            "authorization": {
                "from": acct.address.lower(),
                "nonce": "0x" + nonce_hex,
                "to": offer["payTo"],
                "validAfter": "0",
                "validBefore": str(NOW + timeout),
                "value": str(amount),
            },
            "signature": "0x" + bytes(sig).hex(),
        },
        "x402Version": version,
    }
    text = json.dumps(credential, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    header = base64.b64encode(text.encode()).decode()

    # The judge: x402 recovers the signer from its own EIP-712 hash of the
    # authorisation it reads back, and, where its offer schema accepts the
    # offer, its facilitator verifies the whole credential.
    decoded = json.loads(base64.b64decode(header))
    auth = ExactEIP3009Payload.from_dict(decoded["payload"])
    digest = hash_eip3009_authorization(auth.authorization, chain_id, asset,
                                        offer["extra"]["name"], offer["extra"]["version"])
    assert verify_eoa_signature(digest, bytes.fromhex(auth.signature[2:]), acct.address)
    if isinstance(offer.get("maxTimeoutSeconds"), int):
        payload = PaymentPayload.model_validate(decoded)
        requirements = PaymentRequirements.model_validate({**offer, "asset": asset, "amount": str(amount)})
        verdict, _ = ExactEvmScheme(StubChain(asset))._verify(payload, requirements, simulate=False)
        assert verdict.is_valid, verdict
    return header


def tempo_handoff():
    text = open(SIGNER_VECTORS).read()
    block = text[text.index("kTempoCharge[]"):]
    first = block[block.index("{", block.index("=")) + 1:]
    first = first[first.index("{") + 1:first.index("},")]
    fields = re.findall(r'"((?:[^"\\]|\\.)*)"|(\d+)ULL', first)
    strings = [a for a, b in fields if not b]
    numbers = [int(b) for a, b in fields if b]
    return strings, numbers


def main():
    lines = [
        "// Generated by tests/vectors/gen_rpc_payment_vectors.py from independent",
        "// libraries (eth-account, x402, pympp). Do not edit.",
        "",
        "inline constexpr std::uint64_t kFixedNow = %dULL;" % NOW,
        "",
        "struct EvmCredentialCase { const char* key; const char* pay_network; const char* asset;",
        "  const char* offer_json; unsigned version; const char* nonce_hex; const char* header; };",
        "",
        "inline const EvmCredentialCase kEvmCredentials[] = {",
    ]
    key = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
    usdc = "0x036CbD53842c5426634e7929541eC2318f3dCF7e"
    pay_to = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C"
    cases = [
        # Offer asset in other letter case; the domain keeps the configured text.
        ("eip155:84532", usdc, {"scheme": "exact", "network": "eip155:84532", "asset": usdc.lower(),
                                "amount": "10000", "payTo": pay_to, "maxTimeoutSeconds": 300,
                                "extra": {"name": "USDC", "version": "2"}}, 2, "11" * 32),
        # A string timeout counts as absent (60 s); the amount is written back plain.
        ("eip155:8453", usdc, {"scheme": "exact", "network": "eip155:8453", "asset": usdc,
                               "amount": "+000123", "payTo": pay_to, "maxTimeoutSeconds": "300",
                               "extra": {"name": "USD Coin", "version": "2"}, "resource": "x"}, 1,
         "ab" * 32),
        # No timeout at all, the largest amount.
        ("eip155:1", usdc, {"scheme": "exact", "network": "eip155:1", "asset": usdc,
                            "amount": str(2**128 - 1), "payTo": pay_to,
                            "extra": {"name": "T\u00e9st", "version": "1"}}, 2, "00" * 31 + "01"),
    ]
    for pay_network, asset, offer, version, nonce in cases:
        header = evm_case(key, pay_network, asset, offer, version, nonce)
        offer_json = json.dumps(offer, separators=(",", ":"), ensure_ascii=False)
        lines.append("    {%s, %s, %s, %s, %d, %s, %s}," % (
            c_str(key), c_str(pay_network), c_str(asset), c_str(offer_json), version, c_str(nonce),
            c_str(header)))
    lines.append("};")

    strings, numbers = tempo_handoff()
    t_key, currency, recipient, amount, challenge_id, realm = strings[:6]
    chain_id, valid_before = numbers[:2]
    handoff = strings[-1]
    request = {"amount": amount, "currency": currency, "recipient": recipient,
               "methodDetails": {"chainId": chain_id}}
    # expires is exactly the signed validity end; the clock reads 10 s before it.
    expires = "2025-01-01T00:00:00Z"
    assert valid_before == 1735689600
    challenge = Challenge.from_www_authenticate(
        'Payment id="%s", realm="%s", method="tempo", intent="charge", request="%s", expires="%s"' % (
            challenge_id, realm,
            base64.urlsafe_b64encode(json.dumps(request, separators=(",", ":"), sort_keys=True)
                                     .encode()).decode().rstrip("="), expires))
    www = challenge.to_www_authenticate(realm)
    payer = Account.from_key(t_key).address.lower()
    echo = challenge.to_echo()
    echo = ChallengeEcho(id=echo.id, realm=echo.realm, method=echo.method, intent=echo.intent,
                         request=echo.request, expires=echo.expires, description="")
    auth = Credential(challenge=echo, payload={"signature": "0x" + handoff, "type": "transaction"},
                      source="did:pkh:eip155:%d:%s" % (chain_id, payer)).to_authorization()
    lines += [
        "",
        "struct MppChargeCase { const char* key; const char* asset; std::uint64_t chain_id;",
        "  const char* www_authenticate; std::uint64_t now; const char* authorization; };",
        "",
        "inline const MppChargeCase kMppCharges[] = {",
        "    {%s, %s, %dULL, %s, %dULL, %s}," % (c_str(t_key), c_str(currency), chain_id, c_str(www),
                                             valid_before - 10, c_str(auth)),
        "};",
        "",
    ]
    with open(OUT, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
