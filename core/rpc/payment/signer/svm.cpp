/*
 * Turns Ed25519 key text into a seed and public key with libsodium, and builds the partly signed
 * Solana version-0 transfer transaction of the Solana lane. Only the 32-byte seed is kept; the
 * full libsodium secret key is expanded again from it for each signature and lives only in a local
 * ExpandedKey. sign_svm_transfer decodes the request's accounts and derives the owner's and
 * payee's associated token accounts. It then compiles four instructions against a fixed eight-key
 * table, serialises the message with build_message, and signs it as the owner. The fee payer's
 * signature slot is left zeroed for another party to fill.
 */
#include "core/rpc/payment/signer/svm.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/crypto/codec.hpp"
#include "core/crypto/edwards.hpp"
#include "core/crypto/hash.hpp"
#include "core/crypto/random.hpp"
#include "core/rpc/payment/signer/text.hpp"

namespace velmora::payment::svm {
namespace {

// crypto_sign_seed_keypair's secret key is seed || public key.
struct ExpandedKey {
  // Held as SecretBytes so the expanded secret is wiped when the temporary goes out of scope.
  crypto::SecretBytes<crypto_sign_SECRETKEYBYTES> sk;
  Pubkey pk{};
};

void expand(const crypto::SecretBytes<32>& seed, ExpandedKey& out) {
  // libsodium must be initialised before the keypair call; failure is thrown rather than returned,
  // because it does not depend on the input.
  crypto::ensure_sodium();
  if (crypto_sign_seed_keypair(out.pk.data(), out.sk.data(), seed.data()) != 0)
    throw std::runtime_error("Ed25519 key derivation failed");
}

template <class T>
std::span<const std::uint8_t> bytes_of(const T& a) {
  return std::span<const std::uint8_t>(a.data(), a.size());
}

}  // namespace

Result<SigningKey> signing_key_from_text(std::string_view key_text) {
  // Whitespace is trimmed only here; decode_pubkey does not trim account text.
  auto decoded = crypto::base58_decode(trim_unicode_whitespace(key_text));
  if (!decoded) return SdkError::config("Solana key is not valid base58");
  // The decoded buffer holds secret bytes, so it is wiped on the error path as well as after the
  // copy.
  if (decoded->size() < 32) {
    crypto::wipe(*decoded);
    return SdkError::config("Solana key must be at least 32 bytes");
  }
  SigningKey key;
  // Bytes past the first 32 are ignored, so a 64-byte text from generate_svm_key, seed then public
  // key, reads back as its seed.
  std::memcpy(key.seed.data(), decoded->data(), 32);
  crypto::wipe(*decoded);
  ExpandedKey ek;
  expand(key.seed, ek);
  key.public_key = ek.pk;
  return key;
}

// The kind check comes before any parsing; the cached reading is returned by value, so the caller
// gets a copy.
Result<SigningKey> svm_signing_key(const Signer& signer) {
  if (signer.kind() != SignerKind::Svm) return SdkError::config("sign_svm_transfer requires an Svm signer");
  return signer.key().svm();
}

// The seed is expanded again on every call, so the longer secret never outlives a single
// signature.
Signature64 sign(const SigningKey& key, std::span<const std::uint8_t> message) {
  ExpandedKey ek;
  expand(key.seed, ek);
  Signature64 sig{};
  // Detached signature over the raw message bytes, with no prefix or prehash.
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), ek.sk.data()) != 0)
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

crypto::SecretString generate_svm_key() {
  crypto::SecretBytes<32> seed;
  // 32 random bytes become the seed; the stored text is base58 of the 64-byte libsodium secret
  // key, seed then public key.
  crypto::secure_random(seed.bytes());
  ExpandedKey ek;
  expand(seed, ek);
  std::string text = crypto::base58_encode(bytes_of(ek.sk.bytes()));
  crypto::SecretString out(text);
  // The plain std::string copy is wiped once the SecretString holds the text.
  crypto::wipe(text);
  return out;
}

Result<Pubkey> decode_pubkey(std::string_view text) {
  auto decoded = crypto::base58_decode(text);
  if (!decoded) return SdkError::config("invalid base58 pubkey: " + std::string(text));
  if (decoded->size() != 32) return SdkError::config("pubkey must be 32 bytes: " + std::string(text));
  Pubkey out{};
  std::memcpy(out.data(), decoded->data(), 32);
  return out;
}

Result<Pubkey> associated_token_address(const Pubkey& owner, const Pubkey& token_program, const Pubkey& mint) {
  // Decoded once on first use; the text is a fixed constant, so value() is taken without a check.
  static const Pubkey ata_program = decode_pubkey(kAssociatedTokenProgram).value();
  static const std::string_view marker = "ProgramDerivedAddress";
  // Each bump gives one SHA-256 candidate over owner, token program, mint, the bump byte, the
  // program id and the marker text, in that order. If bump 255 gives a point on the curve, 254 is
  // tried next, and so on.
  for (int bump = 255; bump >= 0; --bump) {
    const std::uint8_t b = static_cast<std::uint8_t>(bump);
    Pubkey candidate = crypto::sha256({bytes_of(owner), bytes_of(token_program), bytes_of(mint),
                                       std::span<const std::uint8_t>(&b, 1), bytes_of(ata_program),
                                       crypto::as_bytes(marker)});
    // The first candidate that is not a valid curve point is the address; one that decompresses
    // would be an ordinary public key.
    if (!crypto::ed25519_point_decompresses(candidate)) return candidate;
  }
  // Reached only if all 256 bumps give on-curve candidates.
  return SdkError::config("could not derive associated token account (no off-curve bump)");
}

Result<Bytes> build_message(const std::array<std::uint8_t, 3>& header, std::span<const Pubkey> account_keys,
                            std::string_view recent_blockhash, std::span<const Instruction> instructions) {
  // The blockhash is base58 of exactly 32 bytes, like an account, so the same decoder checks it.
  auto blockhash = decode_pubkey(recent_blockhash);
  if (!blockhash) return std::move(blockhash).error();
  // Version prefix (v0) and the three header counts, then the variable parts.
  Bytes m{0x80, header[0], header[1], header[2]};
  // Each count uses Solana's compact u16 length encoding, one byte for values below 128.
  crypto::write_compact_u16(m, account_keys.size());
  for (const auto& k : account_keys) m.insert(m.end(), k.begin(), k.end());
  m.insert(m.end(), blockhash->begin(), blockhash->end());
  crypto::write_compact_u16(m, instructions.size());
  for (const auto& ix : instructions) {
    m.push_back(ix.program_index);
    crypto::write_compact_u16(m, ix.accounts.size());
    m.insert(m.end(), ix.accounts.begin(), ix.accounts.end());
    crypto::write_compact_u16(m, ix.data.size());
    m.insert(m.end(), ix.data.begin(), ix.data.end());
  }
  crypto::write_compact_u16(m, 0);  // no address-table lookups
  return m;
}

}  // namespace velmora::payment::svm

namespace velmora::payment {

Result<Bytes> Signer::sign_svm_transfer(const SvmTransferRequest& req) const {
  using namespace svm;
  auto key = svm_signing_key(*this);
  if (!key) return std::move(key).error();
  const Pubkey owner = key->public_key;

  // The program id is compared as text against the two known token programs before any decoding.
  if (req.token_program != kTokenProgram && req.token_program != kToken2022Program)
    return SdkError::config("mint " + req.mint + " is owned by " + req.token_program +
                            ", which is not a known SPL token program");
  auto token_program = decode_pubkey(req.token_program);
  if (!token_program) return std::move(token_program).error();
  auto mint = decode_pubkey(req.mint);
  if (!mint) return std::move(mint).error();
  auto pay_to = decode_pubkey(req.pay_to);
  if (!pay_to) return std::move(pay_to).error();
  auto fee_payer = decode_pubkey(req.fee_payer);
  if (!fee_payer) return std::move(fee_payer).error();
  static const Pubkey compute_budget = decode_pubkey(kComputeBudgetProgram).value();
  static const Pubkey memo_program = decode_pubkey(kMemoProgram).value();

  // Checked after the accounts are decoded, so a bad account is reported before an oversized memo.
  if (req.memo.size() > kMaxMemoBytes)
    return SdkError::config("x402 Solana memo exceeds the maximum " + std::to_string(kMaxMemoBytes) + " bytes");

  auto source = associated_token_address(owner, *token_program, *mint);
  if (!source) return std::move(source).error();
  auto destination = associated_token_address(*pay_to, *token_program, *mint);
  if (!destination) return std::move(destination).error();

  // The fee payer comes first, as the first signer and the one paying fees; the owner is the
  // second signer. The header {2, 0, 4} passed to build_message relies on this order: two signers
  // and four read-only unsigned keys at the end, namely mint, token program and the two programs.
  const std::array<Pubkey, 8> keys = {*fee_payer, owner,            *source,        *destination,
                                      *mint,      *token_program,   compute_budget, memo_program};
  // Every index is the position of the first equal key.
  auto index_of = [&keys](const Pubkey& k) {
    // Every key looked up is one of the eight in the table, so the search always finds it.
    return static_cast<std::uint8_t>(std::find(keys.begin(), keys.end(), k) - keys.begin());
  };

  std::vector<Instruction> ixs(4);
  ixs[0].program_index = index_of(compute_budget);
  ixs[0].data = {0x02, 0x20, 0x4e, 0x00, 0x00};  // SetComputeUnitLimit 20000
  ixs[1].program_index = index_of(compute_budget);
  ixs[1].data = {0x03, 1, 0, 0, 0, 0, 0, 0, 0};  // SetComputeUnitPrice 1 micro-lamport
  ixs[2].program_index = index_of(*token_program);
  ixs[2].accounts = {index_of(*source), index_of(*mint), index_of(*destination), index_of(owner)};
  ixs[2].data.push_back(0x0c);  // TransferChecked
  // The amount is written little-endian over 8 bytes, so 1000 (0x3E8) becomes e8 03 00 00 00 00 00
  // 00.
  for (int i = 0; i < 8; ++i) ixs[2].data.push_back(static_cast<std::uint8_t>(req.amount >> (8 * i)));
  ixs[2].data.push_back(req.decimals);
  ixs[3].program_index = index_of(memo_program);
  // The memo data is the request's bytes as given, with no accounts attached.
  ixs[3].data = req.memo;

  auto message = build_message({2, 0, 4}, keys, req.recent_blockhash, ixs);
  if (!message) return std::move(message).error();
  const Signature64 sig = sign(*key, *message);

  Bytes tx;
  // One byte for the signature count 2, then 128 bytes for two 64-byte signatures, then the
  // message.
  tx.reserve(1 + 128 + message->size());
  crypto::write_compact_u16(tx, 2);
  // Signatures follow key order, so the zeroed slot belongs to the fee payer at index 0 and the
  // owner's signature fills index 1.
  tx.insert(tx.end(), 64, 0);  // left for the fee payer
  tx.insert(tx.end(), sig.begin(), sig.end());
  tx.insert(tx.end(), message->begin(), message->end());
  return tx;
}

Result<std::string> Signer::sign_siws(std::string_view message) const {
  // Only an Svm signer may sign here; the key text is read as Ed25519.
  if (kind() != SignerKind::Svm) return SdkError::config("SIWS signing requires an SVM signer");
  const auto& key = key_->svm();
  if (!key) return key.error();
  const auto sig = svm::sign(key.value(), crypto::as_bytes(message));
  // The 64-byte signature is returned as base58 text.
  return crypto::base58_encode(sig);
}

}  // namespace velmora::payment
