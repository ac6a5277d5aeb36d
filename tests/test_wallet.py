"""generate_payment_wallet, judged by independent libraries."""

import pytest
from eth_account import Account
from solders.keypair import Keypair
from solders.pubkey import Pubkey

from velmora_sdk._core import ConfigError, generate_payment_wallet


@pytest.mark.parametrize("chain,name", [("evm", "evm"), ("EVM", "evm"), ("tempo", "tempo")])
def test_secp256k1_wallets(chain, name):
    w = generate_payment_wallet(chain)
    assert list(w) == ["address", "chain", "key"]
    assert w["chain"] == name
    key, address = w["key"], w["address"]
    assert key.startswith("0x") and len(key) == 66 and key == key.lower()
    assert address.startswith("0x") and len(address) == 42 and address == address.lower()
    assert Account.from_key(key).address.lower() == address


@pytest.mark.parametrize("chain", ["svm", "Solana"])
def test_solana_wallets(chain):
    w = generate_payment_wallet(chain=chain)
    assert w["chain"] == "svm"
    kp = Keypair.from_base58_string(w["key"])
    assert str(kp.pubkey()) == w["address"]
    assert bytes(kp)[32:] == bytes(Pubkey.from_string(w["address"]))


def test_every_wallet_is_new():
    assert len({generate_payment_wallet("evm")["key"] for _ in range(20)}) == 20


def test_unknown_chain_and_bad_arguments():
    with pytest.raises(ConfigError, match="^Configuration error: unknown payment chain"):
        generate_payment_wallet("bitcoin")
    with pytest.raises(TypeError, match="^argument 'chain': 'int' object cannot be cast as 'str'$"):
        generate_payment_wallet(1)
    with pytest.raises(TypeError, match=r"^generate_payment_wallet\(\) missing 1 required positional argument: 'chain'$"):
        generate_payment_wallet()
    assert generate_payment_wallet.__text_signature__ == "(chain)"
