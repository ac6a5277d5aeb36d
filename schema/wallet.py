"""The module function that generates payment wallets."""
from _dsl import function, includes, param

includes("python/wallet.hpp")

function(
    "generate_payment_wallet",
    [param("chain", "str")],
    returns="pyobject",
    doc=(
        "Generates a fresh payment keypair for `chain` (`\"evm\"`, `\"svm\"` or\n"
        "`\"tempo\"`) and returns a dict `{address, chain, key}`. `key` is the raw\n"
        "private key in the format `PaymentConfig.key` accepts. The key is returned\n"
        "exactly once: nothing in the SDK stores or can re-derive it, so persist it\n"
        "before discarding the dict. Randomness comes from the operating system's\n"
        "secure random generator."
    ),
    op="velmora::py::generate_payment_wallet_dict",
)
