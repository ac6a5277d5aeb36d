// Tempo transactions (type 0x76, fee-payer form), the 0x78 hand-off to the
// MPP gateway, escrow calldata and the EIP-712 payment-channel voucher.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/rpc/payment/signer/signer.hpp"

namespace velmora::payment::tempo {

inline constexpr u128 kDefaultMaxFeePerGas = 10'000'000'000ULL;
inline constexpr u128 kDefaultMaxPriorityFeePerGas = 2'000'000'000ULL;
inline constexpr std::uint64_t kDefaultChargeGasLimit = 150'000;
inline constexpr std::uint64_t kEscrowGasLimit = 2'000'000;

// One call of a Tempo transaction; its value is always 0 here.
struct Call {
  Address20 to{};
  Bytes input;
};

// The fields of a Tempo transaction that vary. Fixed: empty access list,
// nonce key 2^256 - 1, nonce 0, valid after 0, fee token left to the fee
// payer, empty authorization list.
struct Transaction {
  std::uint64_t chain_id = 0;
  u128 max_priority_fee_per_gas = 0;
  u128 max_fee_per_gas = 0;
  std::uint64_t gas_limit = 0;
  std::vector<Call> calls;
  std::uint64_t valid_before = 0;
};

// Optional "0x" (lower-case x), then 64 hexadecimal digits.
Result<Word> bytes32(std::string_view text);

// approve(address,uint256)
Result<Bytes> approve_calldata(std::string_view spender, u128 amount);
// transferWithMemo(address,uint256,bytes32) with the attribution memo.
Result<Bytes> transfer_with_memo_calldata(const TempoChargeRequest& request);
// "mpp" tag, version 1, realm and challenge fingerprints.
Word attribution_memo(std::string_view realm, std::string_view challenge_id);

// Keccak-256 of the seven words payer, payee, token, salt, authorized
// signer, escrow contract, chain id.
Result<Word> compute_channel_id(std::string_view payer, std::string_view payee, std::string_view token,
                                std::string_view salt, std::string_view authorized_signer,
                                std::string_view escrow_contract, std::uint64_t chain_id);

// Keccak-256(0x76 || RLP of the transaction in its fee-payer form).
Word fee_payer_signing_hash(const Transaction& tx);
// 0x78 || RLP list of the transaction fields, the empty fee token, the payer,
// the empty authorization list and the payer's signature (14 items).
Bytes encode_handoff(const Transaction& tx, const Address20& payer, const Sig65& signature);

// EIP-712 digest of the channel voucher; errors: escrow address, then
// channel id.
Result<Word> voucher_digest(std::string_view channel_id, u128 cumulative_amount, std::uint64_t chain_id,
                            std::string_view escrow_contract);

}  // namespace velmora::payment::tempo
