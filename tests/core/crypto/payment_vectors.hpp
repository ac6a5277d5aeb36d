// Known answers produced by independent libraries; the data lives in
// payment_vectors.inc, written by tests/vectors/gen_payment_vectors.py.
#pragma once

#include <cstdint>

namespace vec {

// Each row pairs an input with its expected Keccak-256 digest. Both are unprefixed lowercase hex,
// because the tests compare the hex() output with digest_hex directly.
struct KeccakCase { const char* input_hex; const char* digest_hex; };
struct EvmKeyCase { const char* key; const char* address; };
struct PersonalSignCase { const char* key; const char* message_hex; const char* digest_hex; const char* signature_hex; };
struct TransferAuthCase {
  const char* key; const char* name; const char* version; std::uint64_t chain_id; const char* verifying_contract;
  const char* from; const char* to; const char* value; std::uint64_t valid_after; std::uint64_t valid_before;
  const char* nonce_hex; const char* digest_hex; const char* signature_hex;
};
// The same key appears in two text forms, keypair_b58 and seed_b58. svm_test requires both forms
// to give public_b58, signature_b58 and signature_hex for message_hex.
struct Ed25519Case {
  const char* seed_hex; const char* public_b58; const char* keypair_b58; const char* seed_b58;
  const char* message_hex; const char* signature_hex; const char* signature_b58;
};
struct Base58Case { const char* bytes_hex; const char* text; };
struct Base64Case { const char* bytes_hex; const char* std_text; const char* url_nopad_text; };
// on_curve is the expected verdict of ed25519_point_decompresses for the bytes. svm_test also
// counts how many rows marked true are rejected by libsodium, and it needs at least five of them.
struct CurveCase { const char* bytes_hex; bool on_curve; };
// svm_test counts the rows with bump below 255 and the rows with bump below 254, and fails unless
// each count is non-zero. The table must keep at least one row of each kind.
struct AtaCase { const char* owner; const char* program; const char* mint; const char* address; int bump; };
struct SvmTransferCase {
  const char* key; const char* mint; const char* pay_to; const char* fee_payer; const char* blockhash;
  const char* token_program; const char* memo_hex; std::uint64_t amount; int decimals; const char* tx_hex;
};
// Empty max_fee, priority_fee and gas_limit strings tell charge_of to leave those request fields
// at their defaults. kTempoCharge[0] relies on this, because its hash and shape tests assume the
// default fees and gas.
struct TempoChargeCase {
  const char* key; const char* currency; const char* recipient; const char* amount; const char* challenge_id;
  const char* realm; std::uint64_t chain_id; std::uint64_t valid_before; const char* max_fee; const char* priority_fee;
  const char* gas_limit; const char* memo_hex; const char* calldata_hex; const char* signing_hash_hex;
  const char* handoff_hex;
};
// kind "open" builds an open action; any other value builds a top-up on channel_in. An empty
// channel_id_hex means the result must carry no channel id.
struct TempoEscrowCase {
  const char* key; const char* kind; const char* amount; std::uint64_t chain_id; std::uint64_t valid_before;
  const char* escrow; const char* token; const char* payee; const char* salt; const char* authorized_signer;
  const char* channel_in; const char* approve_hex; const char* action_hex; const char* handoff_hex;
  const char* channel_id_hex;
};
struct VoucherCase {
  const char* key; const char* channel_id; const char* amount; std::uint64_t chain_id; const char* escrow;
  const char* signature_hex;
};
struct RlpBytesCase { const char* bytes_hex; const char* encoded_hex; };
// value is decimal text, parsed with testutil::u128_of.
struct RlpUintCase { const char* value; const char* encoded_hex; };
// primitives_test reads kRlpList by position: [0] is the list ["cat","dog"], [1] is sixty single
// 0x00 items, and [2] is [[], [[]]].
struct RlpListCase { const char* shape; const char* encoded_hex; };

#include "payment_vectors.inc"

}  // namespace vec
