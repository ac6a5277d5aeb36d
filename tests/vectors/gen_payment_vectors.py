#!/usr/bin/env python3
"""Regenerates tests/core/crypto/payment_vectors.inc.

Every expected value here comes from an independent library, never from
our C++ code:

- eth-account / eth-keys / eth-hash: Keccak-256, EVM addresses, EIP-191 and
  EIP-712 signatures (checked again by recovering the signer);
- pynacl: Ed25519 public keys and signatures;
- solders: base58 texts, program-derived (associated token) addresses, the
  "is on the curve" verdict, and the version-0 message and transaction bytes
  (each transaction is parsed back and its accounts and instructions checked);
- rlp and eth-abi: Tempo calldata, signing hash input and the 0x78 hand-off
  (decoded back to its 14 items);
- the standard library: base64.

Usage (a virtual environment with the peers installed):
    python -m venv /tmp/vpay
    /tmp/vpay/bin/pip install eth-account solders rlp eth-abi pynacl
    /tmp/vpay/bin/python tests/vectors/gen_payment_vectors.py
"""

import base64
import hashlib
import os
import sys

import eth_abi
import rlp
from eth_account import Account
from eth_account.messages import _hash_eip191_message, encode_defunct, encode_typed_data
from eth_utils import keccak, to_checksum_address
from nacl.signing import SigningKey
from solders.hash import Hash
from solders.instruction import CompiledInstruction
from solders.keypair import Keypair
from solders.message import MessageHeader, MessageV0, to_bytes_versioned
from solders.pubkey import Pubkey
from solders.signature import Signature
from solders.transaction import VersionedTransaction

from typed_data import EIP712_DOMAIN, TWA_TYPES

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "crypto", "payment_vectors.inc")

TOKEN_PROGRAM = Pubkey.from_string("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA")
TOKEN_2022 = Pubkey.from_string("TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb")
COMPUTE_BUDGET = Pubkey.from_string("ComputeBudget111111111111111111111111111111")
MEMO_PROGRAM = Pubkey.from_string("MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr")
ATA_PROGRAM = Pubkey.from_string("ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL")

U128_MAX = (1 << 128) - 1


def h(b: bytes) -> str:
    return b.hex()


def c_str(s: str) -> str:
    out = '"'
    for ch in s.encode():
        if ch in (0x22, 0x5C):
            out += "\\" + chr(ch)
        elif 0x20 <= ch < 0x7F:
            out += chr(ch)
        else:
            out += "\\%03o" % ch
    return out + '"'


def seed_of(label: str) -> bytes:
    return hashlib.sha256(label.encode()).digest()


lines = []


def emit_table(ctype: str, name: str, rows):
    lines.append(f"inline const {ctype} {name}[] = {{")
    for row in rows:
        lines.append("    {" + ", ".join(row) + "},")
    lines.append("};")
    lines.append("")


# ---- Keccak-256 -------------------------------------------------------------

keccak_inputs = [b"", b"abc", b"\x00", bytes(range(135)), bytes(range(136)), bytes(range(137)),
                 bytes(i % 251 for i in range(1000))]
assert keccak(b"").hex() == "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"
emit_table("KeccakCase", "kKeccak", [[c_str(h(m)), c_str(h(keccak(m)))] for m in keccak_inputs])

# ---- EVM keys and addresses -------------------------------------------------

evm_keys = [
    "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318",
    "0x" + seed_of("evm-key-1").hex(),
    # a key whose first byte is zero (its 31-byte form is accepted too)
    "0x00" + seed_of("evm-key-2").hex()[2:],
    "0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",  # n - 1
]
emit_table("EvmKeyCase", "kEvmKeys",
           [[c_str(k), c_str(Account.from_key(k).address.lower())] for k in evm_keys])

# ---- EIP-191 personal signatures --------------------------------------------

siwe_text = (
    "example.org wants you to sign in with your Ethereum account:\n"
    + to_checksum_address(Account.from_key(evm_keys[0]).address) + "\n\n"
    "I accept the Terms of Service: https://example.org/tos\n\n"
    "URI: https://example.org\nVersion: 1\nChain ID: 8453\n"
    "Nonce: " + "ab" * 32 + "\nIssued At: 2025-01-02T03:04:05.000Z"
)
personal_messages = [b"", b"hello", bytes(range(100)), "caf\u00e9 \u2713".encode(), siwe_text.encode()]
rows = []
for k in evm_keys[:2]:
    for m in personal_messages:
        signable = encode_defunct(primitive=m)
        signed = Account.sign_message(signable, k)
        assert Account.recover_message(signable, signature=signed.signature) == Account.from_key(k).address
        assert signed.signature[64] in (27, 28)
        rows.append([c_str(k), c_str(h(m)), c_str(h(_hash_eip191_message(signable))), c_str(h(signed.signature))])
emit_table("PersonalSignCase", "kPersonalSign", rows)

# ---- EIP-712 TransferWithAuthorization --------------------------------------

twa_cases = [
    (evm_keys[0], "USD Coin", "2", 8453, "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
     "0x209693Bc6afc0C5328bA36FaF03C514EF312287C", 10000, 0, 1735689600, seed_of("nonce-1")),
    (evm_keys[1], "USDC", "2", 84532, "0x036cbd53842c5426634e7929541ec2318f3dcf7e",
     "0x000000000000000000000000000000000000dEaD", U128_MAX, 1700000000, (1 << 64) - 1, bytes(32)),
    (evm_keys[2], "", "", 1, "0x" + "00" * 20, "0x" + "ff" * 20, 0, 0, 0, b"\xff" * 32),
]
rows = []
for key, name, version, chain_id, contract, to, value, after, before, nonce in twa_cases:
    frm = Account.from_key(key).address
    full = {
        "types": TWA_TYPES,
        "primaryType": "TransferWithAuthorization",
        "domain": {"name": name, "version": version, "chainId": chain_id, "verifyingContract": contract},
        "message": {"from": frm, "to": to, "value": value, "validAfter": after, "validBefore": before,
                    "nonce": nonce},
    }
    signable = encode_typed_data(full_message=full)
    signed = Account.sign_message(signable, key)
    assert Account.recover_message(signable, signature=signed.signature) == frm
    rows.append([c_str(key), c_str(name), c_str(version), f"{chain_id}ULL", c_str(contract), c_str(frm.lower()),
                 c_str(to), c_str(str(value)), f"{after}ULL", f"{before}ULL", c_str(h(nonce)),
                 c_str(h(signed.message_hash)), c_str(h(signed.signature))])
emit_table("TransferAuthCase", "kTransferAuth", rows)

# ---- Ed25519 and Solana keys ------------------------------------------------

rows = []
for label, msg in [("svm-key-1", b""), ("svm-key-2", b"hello solana"), ("svm-key-3", siwe_text.encode())]:
    seed = seed_of(label)
    sk = SigningKey(seed)
    pub = bytes(sk.verify_key)
    sig = sk.sign(msg).signature
    sk.verify_key.verify(msg, sig)
    kp = Keypair.from_seed(seed)
    assert bytes(kp.pubkey()) == pub
    rows.append([c_str(h(seed)), c_str(str(Pubkey(pub))), c_str(str(kp)),
                 c_str(str(Pubkey(seed))), c_str(h(msg)), c_str(h(sig)), c_str(str(Signature(sig)))])
emit_table("Ed25519Case", "kEd25519", rows)

# ---- base58 and base64 ------------------------------------------------------

b58_inputs = [bytes(32), b"\x00\x00" + seed_of("b58-a")[:30], seed_of("b58-b"), b"\x00" + b"\xff" * 31]
emit_table("Base58Case", "kBase58", [[c_str(h(b)), c_str(str(Pubkey(b)))] for b in b58_inputs]
           + [[c_str(h(bytes(Keypair.from_seed(seed_of("b58-kp"))))),
               c_str(str(Keypair.from_seed(seed_of("b58-kp"))))]])

b64_inputs = [b"", b"f", b"fo", b"foo", b"foob", b"fooba", b"foobar", bytes([0xfb, 0xff, 0xbf]), bytes(range(256))]
emit_table("Base64Case", "kBase64",
           [[c_str(h(b)), c_str(base64.b64encode(b).decode()), c_str(base64.urlsafe_b64encode(b).decode().rstrip("="))]
            for b in b64_inputs])

# ---- "is on the curve" and associated token addresses -----------------------

P = (1 << 255) - 19


def le32(n: int) -> bytes:
    return n.to_bytes(32, "little")


curve_inputs = [
    bytes(32),                          # y = 0: a point of order 4
    le32(1),                            # identity
    le32(P - 1),                        # y = -1: order 2
    le32(P - 1 + (1 << 255)),           # the same with the sign bit set
    le32(1 + (1 << 255)),               # x = 0 with the sign bit set
    le32(P),                            # non-canonical encoding of y = 0
    le32(P + 1),                        # non-canonical encoding of y = 1
    le32(P + 18),                       # largest 255-bit value
    le32(2),
    bytes.fromhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),  # order 8
    bytes.fromhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),  # order 8
    bytes(Keypair.from_seed(seed_of("curve-pk")).pubkey()),
]
for i in range(40):
    curve_inputs.append(seed_of(f"curve-{i}"))
emit_table("CurveCase", "kCurve",
           [[c_str(h(b)), "true" if Pubkey(b).is_on_curve() else "false"] for b in curve_inputs])

mint_usdc = Pubkey.from_string("EPjFWdd5AufqCSqeM2qdzvzBA5TPfZRMoYv4QJmDTX2Z")
mint_2022 = Pubkey.from_string("2b1kV6DkPAnxd5ixfnxCpjxmKwqjjaYmCZfHsFu24GXo")


def ata(owner: Pubkey, program: Pubkey, mint: Pubkey):
    return Pubkey.find_program_address([bytes(owner), bytes(program), bytes(mint)], ATA_PROGRAM)


# Owners chosen by their bump: 255, 254 and the lowest bump found in a search.
by_bump = {}
lowest = None
for i in range(2000):
    owner = Keypair.from_seed(seed_of(f"ata-owner-{i}")).pubkey()
    _, bump = ata(owner, TOKEN_PROGRAM, mint_usdc)
    by_bump.setdefault(bump, owner)
    if lowest is None or bump < lowest:
        lowest = bump
assert lowest <= 252, lowest
ata_owners = [by_bump[255], by_bump[254], by_bump[lowest]]
rows = []
for owner in ata_owners:
    for program, mint in [(TOKEN_PROGRAM, mint_usdc), (TOKEN_2022, mint_2022)]:
        addr, bump = ata(owner, program, mint)
        assert not addr.is_on_curve()
        rows.append([c_str(str(owner)), c_str(str(program)), c_str(str(mint)), c_str(str(addr)), str(bump)])
emit_table("AtaCase", "kAta", rows)

# ---- Solana transfer transactions -------------------------------------------


def owner_seed_with_low_bump():
    for i in range(2000):
        seed = seed_of(f"svm-owner-{i}")
        owner = Keypair.from_seed(seed).pubkey()
        if ata(owner, TOKEN_PROGRAM, mint_usdc)[1] < 255:
            return seed
    raise SystemExit("no owner with a bump below 255")


def build_transfer(seed, mint, pay_to, fee_payer, blockhash, program, memo, amount, decimals):
    kp = Keypair.from_seed(seed)
    owner = kp.pubkey()
    source, _ = ata(owner, program, mint)
    dest, _ = ata(pay_to, program, mint)
    keys = [fee_payer, owner, source, dest, mint, program, COMPUTE_BUDGET, MEMO_PROGRAM]
    idx = lambda k: keys.index(k)  # noqa: E731
    ixs = [
        CompiledInstruction(idx(COMPUTE_BUDGET), bytes([0x02]) + (20000).to_bytes(4, "little"), bytes()),
        CompiledInstruction(idx(COMPUTE_BUDGET), bytes([0x03]) + (1).to_bytes(8, "little"), bytes()),
        CompiledInstruction(idx(program),
                            bytes([0x0C]) + amount.to_bytes(8, "little") + bytes([decimals]),
                            bytes([idx(source), idx(mint), idx(dest), idx(owner)])),
        CompiledInstruction(idx(MEMO_PROGRAM), memo, bytes()),
    ]
    msg = MessageV0(MessageHeader(2, 0, 4), keys, Hash.from_string(blockhash), ixs, [])
    msg_bytes = to_bytes_versioned(msg)
    sig = SigningKey(seed).sign(msg_bytes).signature
    tx = VersionedTransaction.populate(msg, [Signature.default(), Signature(sig)])
    raw = bytes(tx)

    # Parse our bytes back and check what a verifier would look at.
    back = VersionedTransaction.from_bytes(raw)
    m = back.message
    assert isinstance(m, MessageV0)
    assert list(m.account_keys) == keys
    assert (m.header.num_required_signatures, m.header.num_readonly_signed_accounts,
            m.header.num_readonly_unsigned_accounts) == (2, 0, 4)
    assert str(m.recent_blockhash) == blockhash
    assert [ix.program_id_index for ix in m.instructions] == [6, 6, 5, 7]
    assert bytes(m.instructions[2].accounts) == bytes([2, 4, 3, 1])
    assert bytes(m.instructions[3].data) == memo
    assert back.signatures[0] == Signature.default()
    SigningKey(seed).verify_key.verify(msg_bytes, bytes(back.signatures[1]))
    assert raw[0] == 2 and raw[1:65] == bytes(64) and raw[129:134] == bytes([0x80, 2, 0, 4, 8])
    return raw


owner_seed = owner_seed_with_low_bump()
pay_to = by_bump[lowest]
fee_payer = Keypair.from_seed(seed_of("fee-payer")).pubkey()
blockhash = str(Hash(seed_of("blockhash")))
transfers = [
    (owner_seed, mint_usdc, pay_to, fee_payer, blockhash, TOKEN_PROGRAM, b"x402-memo-12", 1000, 6),
    (owner_seed, mint_2022, by_bump[255], fee_payer, blockhash, TOKEN_2022, bytes(range(256)), (1 << 64) - 1, 9),
    (seed_of("svm-key-1"), mint_usdc, by_bump[254], fee_payer, blockhash, TOKEN_PROGRAM, b"", 0, 0),
]
rows = []
for seed, mint, to, payer, bh, program, memo, amount, decimals in transfers:
    raw = build_transfer(seed, mint, to, payer, bh, program, memo, amount, decimals)
    rows.append([c_str(str(Keypair.from_seed(seed))), c_str(str(mint)), c_str(str(to)), c_str(str(payer)),
                 c_str(bh), c_str(str(program)), c_str(h(memo)), f"{amount}ULL", str(decimals), c_str(h(raw))])
emit_table("SvmTransferCase", "kSvmTransfer", rows)

# ---- Tempo ------------------------------------------------------------------

SEL_APPROVE = keccak(b"approve(address,uint256)")[:4]
SEL_TWM = keccak(b"transferWithMemo(address,uint256,bytes32)")[:4]
SEL_OPEN = keccak(b"open(address,address,uint128,bytes32,address)")[:4]
SEL_TOPUP = keccak(b"topUp(bytes32,uint256)")[:4]
assert SEL_APPROVE.hex() == "095ea7b3" and SEL_TWM.hex() == "95777d59"
assert SEL_OPEN.hex() == "c79ea485" and SEL_TOPUP.hex() == "b67644b9"
NONCE_KEY = b"\xff" * 32


def memo_of(realm: str, challenge: str) -> bytes:
    return keccak(b"mpp")[:4] + b"\x01" + keccak(realm.encode())[:10] + bytes(10) + keccak(challenge.encode())[:7]


assert memo_of("realm-a", "challenge-1").hex() == (
    "ef1ed712" "01" "5610d130b81d5b55d303" "00000000000000000000" "a07937b8dee655")


def addr_bytes(a: str) -> bytes:
    return bytes.fromhex(a[2:])


def sign_tempo(key, chain_id, prio, max_fee, gas, calls, valid_before):
    call_items = [[addr_bytes(to), 0, data] for to, data in calls]
    fields = [chain_id, prio, max_fee, gas, call_items, [], NONCE_KEY, 0, valid_before, 0]
    signing_hash = keccak(b"\x76" + rlp.encode(fields + [b"", b"\x00", []]))
    sig = Account.unsafe_sign_hash(signing_hash, key).signature
    payer = Account.from_key(key).address
    assert Account._recover_hash(signing_hash, signature=sig) == payer
    handoff = b"\x78" + rlp.encode(fields + [b"", addr_bytes(payer), [], sig])
    items = rlp.decode(handoff[1:])
    assert len(items) == 14 and items[11] == addr_bytes(payer) and items[13] == sig and items[10] == b""
    assert rlp.sedes.big_endian_int.deserialize(items[0]) == chain_id
    return signing_hash, handoff


tempo_key = evm_keys[1]
charge_cases = [
    # key, currency, recipient, amount, challenge_id, realm, chain_id, valid_before, max_fee, prio, gas
    (tempo_key, "0x20c0000000000000000000000000000000000001", "0x209693Bc6afc0C5328bA36FaF03C514EF312287C",
     10000, "challenge-1", "realm-a", 42431, 1735689600, None, None, None),
    (evm_keys[0], "0X20C0000000000000000000000000000000000001", "209693bc6afc0c5328ba36faf03c514ef312287c",
     U128_MAX, "ch_\u00e9", "mpp.example.org", 4217, (1 << 64) - 1, 1, 0, 21000),
]
rows = []
for key, currency, recipient, amount, challenge, realm, chain_id, vb, mf, pr, gas in charge_cases:
    memo = memo_of(realm, challenge)
    rec = recipient if recipient.startswith("0x") else "0x" + recipient
    calldata = SEL_TWM + eth_abi.encode(["address", "uint256", "bytes32"], [rec, amount, memo])
    dec = eth_abi.decode(["address", "uint256", "bytes32"], calldata[4:])
    assert dec[0].lower() == rec.lower() and dec[1] == amount and dec[2] == memo
    cur = "0x" + currency[2:]
    signing_hash, handoff = sign_tempo(
        key, chain_id, 2_000_000_000 if pr is None else pr, 10_000_000_000 if mf is None else mf,
        150_000 if gas is None else gas, [(cur, calldata)], vb)
    rows.append([c_str(key), c_str(currency), c_str(recipient), c_str(str(amount)), c_str(challenge), c_str(realm),
                 f"{chain_id}ULL", f"{vb}ULL", c_str("" if mf is None else str(mf)),
                 c_str("" if pr is None else str(pr)), c_str("" if gas is None else str(gas)),
                 c_str(h(memo)), c_str(h(calldata)), c_str(h(signing_hash)), c_str(h(handoff))])
emit_table("TempoChargeCase", "kTempoCharge", rows)

escrow = "0x9d136eEa063eDE5418A6BC7bEafF009bBb6CFa70"
token = "0x20c0000000000000000000000000000000000001"
payee = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C"
salt = "0x" + seed_of("salt").hex()
auth_signer = Account.from_key(evm_keys[0]).address
rows = []
for kind, amount, chain_id, vb in [("open", 5_000_000, 42431, 1735689600), ("topup", 1, 4217, 99)]:
    payer = Account.from_key(tempo_key).address
    approve = SEL_APPROVE + eth_abi.encode(["address", "uint256"], [escrow, amount])
    if kind == "open":
        action = SEL_OPEN + eth_abi.encode(["address", "address", "uint128", "bytes32", "address"],
                                           [payee, token, amount, bytes.fromhex(salt[2:]), auth_signer])
        channel = keccak(eth_abi.encode(["address", "address", "address", "bytes32", "address", "address",
                                         "uint256"],
                                        [payer, payee, token, bytes.fromhex(salt[2:]), auth_signer, escrow,
                                         chain_id]))
        channel_hex = h(channel)
        channel_in = ""
    else:
        channel_in = "0x" + seed_of("channel").hex()
        action = SEL_TOPUP + eth_abi.encode(["bytes32", "uint256"], [bytes.fromhex(channel_in[2:]), amount])
        channel_hex = ""
    _, handoff = sign_tempo(tempo_key, chain_id, 2_000_000_000, 10_000_000_000, 2_000_000,
                            [(token, approve), (escrow, action)], vb)
    rows.append([c_str(tempo_key), c_str(kind), c_str(str(amount)), f"{chain_id}ULL", f"{vb}ULL", c_str(escrow),
                 c_str(token), c_str(payee), c_str(salt), c_str(auth_signer), c_str(channel_in),
                 c_str(h(approve)), c_str(h(action)), c_str(h(handoff)), c_str(channel_hex)])
emit_table("TempoEscrowCase", "kTempoEscrow", rows)

VOUCHER_TYPES = {
    "EIP712Domain": EIP712_DOMAIN,
    "Voucher": [{"name": "channelId", "type": "bytes32"}, {"name": "cumulativeAmount", "type": "uint128"}],
}
rows = []
for key, channel, amount, chain_id in [(tempo_key, "0x" + seed_of("channel").hex(), 250000, 42431),
                                       (evm_keys[0], seed_of("channel-2").hex(), U128_MAX, 4217)]:
    full = {
        "types": VOUCHER_TYPES,
        "primaryType": "Voucher",
        "domain": {"name": "Tempo Stream Channel", "version": "1", "chainId": chain_id,
                   "verifyingContract": escrow},
        "message": {"channelId": bytes.fromhex(channel.removeprefix("0x")), "cumulativeAmount": amount},
    }
    signable = encode_typed_data(full_message=full)
    signed = Account.sign_message(signable, key)
    assert Account.recover_message(signable, signature=signed.signature) == Account.from_key(key).address
    rows.append([c_str(key), c_str(channel), c_str(str(amount)), f"{chain_id}ULL", c_str(escrow),
                 c_str(h(signed.signature))])
emit_table("VoucherCase", "kVoucher", rows)

# ---- RLP --------------------------------------------------------------------

rlp_strings = [b"", b"\x00", b"\x7f", b"\x80", b"dog", bytes(55), bytes(56), bytes(range(256)) * 4]
emit_table("RlpBytesCase", "kRlpBytes", [[c_str(h(b)), c_str(h(rlp.encode(b)))] for b in rlp_strings])
rlp_uints = [0, 1, 0x7f, 0x80, 0xff, 0x100, 1024, 150000, 10_000_000_000, (1 << 64) - 1, U128_MAX]
emit_table("RlpUintCase", "kRlpUint", [[c_str(str(n)), c_str(h(rlp.encode(n)))] for n in rlp_uints])
# Lists: of 3 strings "cat", "dog"; of 60 single zero bytes (long form); nested empty lists.
emit_table("RlpListCase", "kRlpList", [
    [c_str("cat,dog"), c_str(h(rlp.encode([b"cat", b"dog"])))],
    [c_str("60x00"), c_str(h(rlp.encode([b"\x00"] * 60)))],
    [c_str("[[],[[]]]"), c_str(h(rlp.encode([[], [[]]])))],
])

# ---- write ------------------------------------------------------------------

from importlib.metadata import version  # noqa: E402

peers = ", ".join(f"{name} {version(name)}" for name in ("eth-account", "eth-keys", "pynacl", "solders", "rlp", "eth-abi"))
header = [
    "// Generated by tests/vectors/gen_payment_vectors.py from independent",
    f"// libraries ({peers}). Do not edit.",
    "// Included by payment_vectors.hpp.",
    "",
]
with open(OUT, "w") as f:
    f.write("\n".join(header + lines))
print("wrote", os.path.normpath(OUT), file=sys.stderr)
