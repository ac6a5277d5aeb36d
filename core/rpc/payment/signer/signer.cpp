/*
 * Implements the signer's key handling and its EVM-style signing, plus chain names and wallet
 * generation. A Signer holds a shared SignerKey, and each of the key's two readings, secp256k1 and
 * Ed25519, is parsed at most once with std::call_once. The outcome is kept, error included, so
 * each later caller gets the same result without parsing again. The operations here take the secp
 * reading and hash with the secp helpers before calling sign_prehash_65. Wallet generation makes a
 * key text of the requested kind and then derives the address through a Signer, the same path
 * later signing uses.
 */
#include "core/rpc/payment/signer/signer.hpp"

#include "core/crypto/codec.hpp"
#include "core/rpc/payment/signer/secp.hpp"
#include "core/rpc/payment/signer/svm.hpp"
#include "core/rpc/payment/signer/text.hpp"
#include "core/text.hpp"

namespace velmora::payment {

const char* chain_name(SignerKind kind) {
  switch (kind) {
    case SignerKind::Evm: return "evm";
    case SignerKind::Svm: return "svm";
    case SignerKind::Tempo: return "tempo";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer; it
  // is reported as "evm".
  return "evm";
}

Result<Word> address_word(std::string_view address) {
  std::string_view digits = address;
  if (digits.size() >= 2 && digits[0] == '0' && digits[1] == 'x') digits.remove_prefix(2);
  // Parity of the whole text equals parity of the digits, because the removed prefix is two
  // characters, so "0x123" fails here before any digit is checked.
  if (address.size() % 2 != 0) return SdkError::config("invalid address: " + std::string(address));
  for (char c : digits)
    if (crypto::hex_digit_value(c) < 0) return SdkError::config("invalid address: " + std::string(address));
  // The reported size is the digit count halved, so 38 digits read "got 19" and 41 digits never
  // get here because of the parity check.
  if (digits.size() != 40)
    return SdkError::config("address must be 20 bytes, got " + std::to_string(digits.size() / 2));
  Word w{};
  // The 20 bytes fill positions 12 to 31, leaving the first 12 bytes of the word zero as the ABI
  // layout needs.
  crypto::hex_decode_into(digits, std::span<std::uint8_t>(w.data() + 12, 20));
  return w;
}

SignerKey::SignerKey(std::string_view key_text) : text_(key_text) {}
SignerKey::~SignerKey() = default;

const Result<secp::SigningKey>& SignerKey::secp() const {
  // call_once lets concurrent first callers parse only once, and a failure is stored like a
  // success, so a malformed key returns the same error every time.
  std::call_once(secp_once_, [this] {
    secp_ = std::make_unique<Result<secp::SigningKey>>(secp::signing_key(text_.view()));
  });
  // The reference stays valid for as long as this SignerKey lives, because the pointer is set once
  // and never replaced.
  return *secp_;
}

const Result<svm::SigningKey>& SignerKey::svm() const {
  std::call_once(svm_once_, [this] {
    svm_ = std::make_unique<Result<svm::SigningKey>>(svm::signing_key_from_text(text_.view()));
  });
  return *svm_;
}

Result<std::string> Signer::address() const {
  if (kind_ == SignerKind::Svm) {
    const auto& key = key_->svm();
    if (!key) return key.error();
    return crypto::base58_encode(key->public_key);
  }
  const auto& key = key_->secp();
  if (!key) return key.error();
  return secp::evm_address(key->public_xy);
}

Result<Sig65> Signer::sign_eip712(const Eip712Domain& domain, const TransferWithAuthorization& auth) const {
  const auto& key = key_->secp();
  if (!key) return key.error();
  // Errors surface in a fixed order: the key first, then verifyingContract, then the
  // authorization's from and to.
  auto separator = secp::eip712_domain_separator(domain);
  if (!separator) return std::move(separator).error();
  auto struct_hash = secp::transfer_with_authorization_hash(auth);
  if (!struct_hash) return std::move(struct_hash).error();
  return secp::sign_prehash_65(key.value(), secp::eip712_digest(*separator, *struct_hash));
}

Result<std::string> Signer::sign_siwe(std::string_view message) const {
  // Evm and Tempo signers both pass this check and sign with the secp reading.
  if (kind_ == SignerKind::Svm) return SdkError::config("SIWE signing is EVM-only; an SVM signer uses SIWS (ed25519)");
  const auto& key = key_->secp();
  if (!key) return key.error();
  return crypto::hex_prefixed(secp::sign_prehash_65(key.value(), secp::personal_sign_digest(crypto::as_bytes(message))));
}

// Callable only on an rvalue; the plain copy is taken before clear(), so the wallet keeps no
// readable key afterwards.
std::string GeneratedWallet::into_key() && {
  std::string plain(key.view());
  key.clear();
  return plain;
}

Result<SignerKind> payment_chain_from_name(std::string_view chain) {
  std::string lower = ascii_lower(chain);
  if (lower == "evm") return SignerKind::Evm;
  if (lower == "svm" || lower == "solana") return SignerKind::Svm;
  if (lower == "tempo") return SignerKind::Tempo;
  // The error quotes the lower-cased form, so "EVMX" is reported as "evmx".
  return SdkError::config("unknown payment chain " + quoted_form(lower) +
                          " (expected \"evm\", \"svm\", or \"tempo\")");
}

Result<GeneratedWallet> generate_payment_wallet(SignerKind kind) {
  GeneratedWallet wallet;
  // Tempo and Evm both get a secp256k1 key text; only Svm gets an Ed25519 one.
  wallet.key = kind == SignerKind::Svm ? svm::generate_svm_key() : secp::generate_key();
  wallet.chain = kind;
  // Building a Signer and asking for its address parses the fresh text exactly as later signing
  // will, so a text that could not be read back fails here.
  const Signer signer(kind, wallet.key.view());
  auto address = signer.address();
  if (!address) return std::move(address).error();
  wallet.address = std::move(*address);
  return wallet;
}

Result<GeneratedWallet> generate_payment_wallet(std::string_view chain) {
  auto kind = payment_chain_from_name(chain);
  if (!kind) return std::move(kind).error();
  return generate_payment_wallet(*kind);
}

}  // namespace velmora::payment
