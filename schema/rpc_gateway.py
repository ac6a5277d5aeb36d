"""x402 gateway credit scheme: the bodies of the sign-in, balance and faucet
answers. They stay in the core: the Python side sees them as dictionaries."""
from _dsl import field, record

record("AuthResponse", "The gateway's answer to a sign-in.", [
    field("token", "str"),
    field("expires_at", "str", key="expiresAt"),
    field("account_id", "str", key="accountId"),
], py=False)

record("CreditsResponse", "A credit balance.", [
    field("account_id", "str", key="accountId"),
    field("credits", "u64"),
], py=False)

record("DripBody", "The faucet's answer.", [
    field("account_id", "str", key="accountId"),
    field("wallet_address", "opt[str]", key="walletAddress"),
    field("network", "opt[str]"),
    field("transfer_id", "opt[str]", key="transferId"),
    field("amount_usdc", "opt[str]", key="amountUsdc"),
    field("transaction_hash", "opt[str]", key="transactionHash"),
], py=False)
