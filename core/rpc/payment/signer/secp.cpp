/*
 * Handles secp256k1 keys and Ethereum-style signing. It parses a hex private key, derives the
 * uncompressed public key and the 20-byte address, and signs a 32-byte prehash as r‖s‖v with v of
 * 27 or 28. It also builds the personal_sign digest, the EIP-712 domain separator and digest, and
 * the TransferWithAuthorization struct hash. Every operation shares one library context that is
 * created and randomised on first use.
 */
#include "core/rpc/payment/signer/secp.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>
#include <stdexcept>

#include "core/crypto/codec.hpp"
#include "core/crypto/keccak.hpp"
#include "core/crypto/random.hpp"

namespace velmora::payment::secp {
namespace {

// If creation or randomisation throws, the static stays uninitialised and the next call tries
// again.
const secp256k1_context* context() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) throw std::runtime_error("secp256k1 context could not be created");
    // Blinding against side channels; it does not change any result.
    crypto::SecretBytes<32> seed;
    crypto::secure_random(seed.bytes());
    if (secp256k1_context_randomize(c, seed.data()) != 1) throw std::runtime_error("secp256k1 randomisation failed");
    return c;
  }();
  return ctx;
}

constexpr const char* kNotHex = "payment key is not valid hex";
constexpr const char* kNotKey = "payment key is not a valid secp256k1 key";

}  // namespace

Result<SigningKey> signing_key(std::string_view key_text) {
  std::string_view digits = key_text;
  // Only a lowercase "0x" prefix is stripped. The parity check on the full text gives the same
  // answer as on the digits, since the prefix has even length.
  if (digits.size() >= 2 && digits[0] == '0' && digits[1] == 'x') digits.remove_prefix(2);
  if (key_text.size() % 2 != 0) return SdkError::config(kNotHex);
  for (char c : digits)
    if (crypto::hex_digit_value(c) < 0) return SdkError::config(kNotHex);
  std::size_t n = digits.size() / 2;
  // Keys of 24 to 32 bytes are written right-aligned into the 32-byte secret. For example, 62 hex
  // digits give 31 bytes starting at offset 1.
  if (n < 24 || n > 32) return SdkError::config(kNotKey);
  SigningKey key;
  if (!crypto::hex_decode_into(digits, std::span<std::uint8_t>(key.secret.data() + (32 - n), n)))
    return SdkError::config(kNotHex);
  const secp256k1_context* ctx = context();
  if (secp256k1_ec_seckey_verify(ctx, key.secret.data()) != 1) return SdkError::config(kNotKey);
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(ctx, &pub, key.secret.data()) != 1) return SdkError::config(kNotKey);
  std::uint8_t ser[65];
  std::size_t len = sizeof ser;
  secp256k1_ec_pubkey_serialize(ctx, ser, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // The uncompressed form starts with a one-byte tag, which is skipped to keep only X‖Y.
  std::memcpy(key.public_xy.data(), ser + 1, 64);
  return key;
}

Address20 evm_address_bytes(const std::array<std::uint8_t, 64>& public_xy) {
  auto h = crypto::keccak256(public_xy);
  Address20 a{};
  // An EVM address is the last 20 of the 32 Keccak-256 bytes of X‖Y.
  std::memcpy(a.data(), h.data() + 12, 20);
  return a;
}

std::string evm_address(const std::array<std::uint8_t, 64>& public_xy) {
  return crypto::hex_prefixed(evm_address_bytes(public_xy));
}

// `hash` must already be the 32-byte digest; nothing is hashed here.
Sig65 sign_prehash_65(const SigningKey& key, const Word& hash) {
  const secp256k1_context* ctx = context();
  secp256k1_ecdsa_recoverable_signature sig;
  // A null nonce function selects RFC 6979 with HMAC-SHA-256 and no extra
  // entropy; the library always produces the low-S form and the matching
  // recovery id.
  if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash.data(), key.secret.data(), nullptr, nullptr) != 1)
    throw std::runtime_error("secp256k1 signing failed for a verified key");
  Sig65 out{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig);
  // The recovery id (0 or 1) is shifted to the Ethereum v convention of 27 or 28.
  out[64] = static_cast<std::uint8_t>(27 + recid);
  return out;
}

Word personal_sign_digest(std::span<const std::uint8_t> message) {
  crypto::Keccak256 h;
  // The literal is split so that "\x19" ends before 'E', which is itself a hex digit and would
  // otherwise be taken into the escape; the resulting 26 bytes are the standard prefix.
  h.update(std::string_view("\x19" "Ethereum Signed Message:\n", 26));
  // The message length is hashed in decimal ASCII, as personal_sign requires.
  h.update(std::to_string(message.size()));
  h.update(message);
  return h.finish();
}

crypto::SecretString generate_key() {
  const secp256k1_context* ctx = context();
  crypto::SecretBytes<32> sk;
  // Random 32-byte values are drawn until the library accepts one as a key, so zero and values at
  // or above the group order are never returned.
  do {
    crypto::secure_random(sk.bytes());
  } while (secp256k1_ec_seckey_verify(ctx, sk.data()) != 1);
  static const char kHex[] = "0123456789abcdef";
  crypto::SecretString text;
  text.reserve(66);
  text.append("0x");
  for (std::uint8_t b : sk.bytes()) {
    const char pair[2] = {kHex[b >> 4], kHex[b & 15]};
    text.append(std::string_view(pair, 2));
  }
  return text;
}

// The fields are hashed in the order of the type string, with name and version hashed and chainId
// as a 32-byte word; the address is checked before any hashing.
Result<Word> eip712_domain_separator(const Eip712Domain& domain) {
  auto contract = address_word(domain.verifyingContract);
  if (!contract) return std::move(contract).error();
  static const Word kTypeHash = crypto::keccak256(
      std::string_view("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)"));
  crypto::Keccak256 h;
  h.update(kTypeHash);
  h.update(crypto::keccak256(std::string_view(domain.name)));
  h.update(crypto::keccak256(std::string_view(domain.version)));
  h.update(crypto::u64_word(domain.chainId));
  h.update(*contract);
  return h.finish();
}

// The EIP-712 signing digest is Keccak-256 of 0x19 0x01, the domain separator and the struct hash.
Word eip712_digest(const Word& domain_separator, const Word& struct_hash) {
  crypto::Keccak256 h;
  const std::uint8_t prefix[2] = {0x19, 0x01};
  h.update(prefix);
  h.update(domain_separator);
  h.update(struct_hash);
  return h.finish();
}

// Both addresses are validated first. Each field is then encoded as one 32-byte word in the order
// of the type string, with the nonce used as given.
Result<Word> transfer_with_authorization_hash(const TransferWithAuthorization& auth) {
  auto from = address_word(auth.from);
  if (!from) return std::move(from).error();
  auto to = address_word(auth.to);
  if (!to) return std::move(to).error();
  static const Word kTypeHash = crypto::keccak256(std::string_view(
      "TransferWithAuthorization(address from,address to,uint256 value,uint256 validAfter,uint256 validBefore,"
      "bytes32 nonce)"));
  crypto::Keccak256 h;
  h.update(kTypeHash);
  h.update(*from);
  h.update(*to);
  h.update(crypto::u128_word(auth.value));
  h.update(crypto::u64_word(auth.validAfter));
  h.update(crypto::u64_word(auth.validBefore));
  h.update(auth.nonce);
  return h.finish();
}

}  // namespace velmora::payment::secp
