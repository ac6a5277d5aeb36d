// Solana keys, the associated token account, and the version-0 transfer
// transaction of the x402 Solana lane.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/codec.hpp"
#include "core/crypto/secret.hpp"
#include "core/error.hpp"
#include "core/rpc/payment/signer/signer.hpp"

namespace velmora::payment::svm {

using Pubkey = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

inline constexpr const char* kTokenProgram = "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";
inline constexpr const char* kToken2022Program = "TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb";
inline constexpr const char* kComputeBudgetProgram = "ComputeBudget111111111111111111111111111111";
inline constexpr const char* kMemoProgram = "MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr";
inline constexpr const char* kAssociatedTokenProgram = "ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL";
inline constexpr std::size_t kMaxMemoBytes = 256;

// A parsed Ed25519 key: the 32-byte seed (wiped on drop) and its public key.
struct SigningKey {
  crypto::SecretBytes<32> seed;
  Pubkey public_key{};
};

// Key text: trimmed of Unicode white space, base58, at least 32 bytes; the
// first 32 are the seed, the rest is ignored.
Result<SigningKey> signing_key_from_text(std::string_view key_text);
// The same for an Svm signer; any other kind is refused.
Result<SigningKey> svm_signing_key(const Signer& signer);

// Pure Ed25519 signature of the message bytes.
Signature64 sign(const SigningKey& key, std::span<const std::uint8_t> message);

// A new key text: base58 of the 64 bytes seed then public key.
crypto::SecretString generate_svm_key();

using crypto::write_compact_u16;

// Base58 text of exactly 32 bytes (an account, a program id, a blockhash).
Result<Pubkey> decode_pubkey(std::string_view text);

// Program-derived address of the associated token account: the first bump
// from 255 down whose candidate does not decompress to a curve point.
Result<Pubkey> associated_token_address(const Pubkey& owner, const Pubkey& token_program, const Pubkey& mint);

// One compiled instruction.
struct Instruction {
  std::uint8_t program_index = 0;
  std::vector<std::uint8_t> accounts;
  std::vector<std::uint8_t> data;
};

// The version-0 message: 0x80, header, accounts, blockhash, instructions and
// no address-table lookups.
Result<Bytes> build_message(const std::array<std::uint8_t, 3>& header, std::span<const Pubkey> account_keys,
                            std::string_view recent_blockhash, std::span<const Instruction> instructions);

}  // namespace velmora::payment::svm
