// secp256k1 keys and the signatures EVM and Tempo payments end in.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/secret.hpp"
#include "core/error.hpp"
#include "core/rpc/payment/signer/signer.hpp"

namespace velmora::payment::secp {

// A parsed secp256k1 key: the secret scalar (wiped on drop) and the public
// point as X then Y, 32 big-endian bytes each.
struct SigningKey {
  crypto::SecretBytes<32> secret;
  std::array<std::uint8_t, 64> public_xy{};
};

// Key text: optional "0x" (lower-case x), an even number of hexadecimal
// digits of either case, 24 to 32 bytes (shorter keys are left-padded with
// zeros), a non-zero value below the group order.
Result<SigningKey> signing_key(std::string_view key_text);

// "0x" and the last 20 bytes of Keccak-256(X || Y) in lower-case hex.
std::string evm_address(const std::array<std::uint8_t, 64>& public_xy);
Address20 evm_address_bytes(const std::array<std::uint8_t, 64>& public_xy);

// RFC 6979 (HMAC-SHA-256) ECDSA over the 32-byte hash as given, low-S,
// v = 27 + recovery id.
Sig65 sign_prehash_65(const SigningKey& key, const Word& hash);

// EIP-191: Keccak-256("\x19Ethereum Signed Message:\n" || len || message).
Word personal_sign_digest(std::span<const std::uint8_t> message);

// A new key text: "0x" and 64 lower-case hexadecimal digits.
crypto::SecretString generate_key();

// ---- EIP-712 ----

// Hash of the domain's five words; address_word errors of verifyingContract.
Result<Word> eip712_domain_separator(const Eip712Domain& domain);
// Keccak-256(0x19 0x01 || domain separator || struct hash).
Word eip712_digest(const Word& domain_separator, const Word& struct_hash);
// Struct hash of a TransferWithAuthorization; address_word errors of from, to.
Result<Word> transfer_with_authorization_hash(const TransferWithAuthorization& auth);

}  // namespace velmora::payment::secp
