// The payment wallet key and the signatures the payment roads make with it.
//
// A Signer holds the key text as configured and what is derived from it,
// worked out on first use and then kept (shared by the signers of one
// payment configuration), so a malformed key is reported by every operation
// that uses it and by none before. The key text and every derived secret
// are wiped when the last signer holding them is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/crypto/secret.hpp"
#include "core/crypto/u128.hpp"
#include "core/error.hpp"

namespace velmora::payment {

using crypto::u128;
using Bytes = std::vector<std::uint8_t>;
using Word = std::array<std::uint8_t, 32>;
using Address20 = std::array<std::uint8_t, 20>;
// r (32 bytes), s (32 bytes, low half of the group order), v (27 or 28).
using Sig65 = std::array<std::uint8_t, 65>;

enum class SignerKind : std::uint8_t { Evm = 0, Svm = 1, Tempo = 2 };

// "evm", "svm" or "tempo".
const char* chain_name(SignerKind kind);

// ---- inputs of the signing operations ----

struct Eip712Domain {
  std::string name;
  std::string version;
  std::uint64_t chainId = 0;
  std::string verifyingContract;
};

// EIP-3009 transfer authorisation.
struct TransferWithAuthorization {
  std::string from;
  std::string to;
  u128 value = 0;
  std::uint64_t validAfter = 0;
  std::uint64_t validBefore = 0;
  std::array<std::uint8_t, 32> nonce{};
};

struct SvmTransferRequest {
  std::string mint;
  std::string pay_to;
  std::string fee_payer;
  std::string recent_blockhash;
  std::string token_program;
  Bytes memo;
  std::uint64_t amount = 0;
  std::uint8_t decimals = 0;
};

struct TempoChargeRequest {
  std::optional<u128> max_fee_per_gas;           // default 10 gwei
  std::optional<u128> max_priority_fee_per_gas;  // default 2 gwei
  std::optional<std::uint64_t> gas_limit;        // default 150 000
  u128 amount = 0;
  std::string currency;
  std::string recipient;
  std::string challenge_id;
  std::string realm;
  std::uint64_t chain_id = 0;
  std::uint64_t valid_before = 0;
};

struct EscrowOpen {
  u128 deposit = 0;
  std::string payee;
  std::string token;
  std::string salt;  // 32 bytes in hexadecimal
  std::string authorized_signer;
};

struct EscrowTopUp {
  std::string channel_id;  // 32 bytes in hexadecimal
  u128 additional_deposit = 0;
  std::string token;
};

struct EscrowAction {
  std::variant<EscrowOpen, EscrowTopUp> action;

  // The escrow call's input bytes: open(...) or topUp(...).
  Result<Bytes> calldata() const;
  const std::string& token() const;
  u128 amount() const;  // deposit or additional_deposit
};

struct TempoEscrowRequest {
  EscrowAction action;
  std::uint64_t chain_id = 0;
  std::uint64_t valid_before = 0;
  std::string escrow_contract;
};

struct SignedEscrow {
  Bytes handoff;                          // 0x78 hand-off bytes
  std::optional<Word> channel_id;         // Open only
};

// ---- the signer ----

namespace secp {
struct SigningKey;
}
namespace svm {
struct SigningKey;
}

// A configured key and its two possible readings: a secp256k1 key (scalar
// and public point) and an Ed25519 key (seed and public key). Each reading
// is derived once, on first use, and kept with its outcome; any thread.
class SignerKey {
 public:
  // Holds a copy of the key text exactly as given; nothing is checked here.
  explicit SignerKey(std::string_view key_text);
  ~SignerKey();
  SignerKey(const SignerKey&) = delete;
  SignerKey& operator=(const SignerKey&) = delete;

  std::string_view text() const { return text_.view(); }
  const Result<secp::SigningKey>& secp() const;
  const Result<svm::SigningKey>& svm() const;

 private:
  crypto::SecretString text_;
  mutable std::once_flag secp_once_;
  mutable std::once_flag svm_once_;
  mutable std::unique_ptr<Result<secp::SigningKey>> secp_;
  mutable std::unique_ptr<Result<svm::SigningKey>> svm_;
};

class Signer {
 public:
  // A key of its own, from a copy of the key text; nothing is checked here.
  Signer(SignerKind kind, std::string_view key_text)
      : kind_(kind), key_(std::make_shared<const SignerKey>(key_text)) {}
  // A key shared with other signers (and what was derived from it already).
  Signer(SignerKind kind, std::shared_ptr<const SignerKey> key) : kind_(kind), key_(std::move(key)) {}

  SignerKind kind() const { return kind_; }
  std::string_view key_text() const { return key_->text(); }
  const SignerKey& key() const { return *key_; }

  // Svm: the base58 Solana address; Evm and Tempo: the lower-case EVM
  // address ("0x" and 40 digits).
  Result<std::string> address() const;

  // EIP-712 signature of an EIP-3009 TransferWithAuthorization. The key text
  // is read as a secp256k1 key whatever the kind.
  Result<Sig65> sign_eip712(const Eip712Domain& domain, const TransferWithAuthorization& auth) const;
  // EIP-191 personal signature of the sign-in message: "0x" and 130 digits.
  Result<std::string> sign_siwe(std::string_view message) const;

  // Partly signed Solana version-0 transfer transaction (wire bytes).
  Result<Bytes> sign_svm_transfer(const SvmTransferRequest& request) const;
  // Base58 of the Ed25519 signature of the message bytes.
  Result<std::string> sign_siws(std::string_view message) const;

  // Tempo transferWithMemo charge: the hand-off bytes.
  Result<Bytes> sign_tempo_tx(const TempoChargeRequest& request) const;
  // Tempo escrow approve + open/topUp: hand-off bytes and, for open, the
  // channel id.
  Result<SignedEscrow> sign_escrow_tx(const TempoEscrowRequest& request) const;
  // EIP-712 channel voucher: "0x" and 130 digits.
  Result<std::string> sign_session_voucher(std::string_view channel_id, u128 cumulative_amount,
                                           std::uint64_t chain_id, std::string_view escrow_contract) const;

 private:
  SignerKind kind_;
  std::shared_ptr<const SignerKey> key_;
};

// The ABI word of an EVM address: 12 zero bytes and the 20 address bytes.
// "0x" (lower-case x) is optional; the checksum casing is not verified.
Result<Word> address_word(std::string_view address);

// ---- wallet generation ----

struct GeneratedWallet {
  crypto::SecretString key;  // the new key text
  std::string address;
  SignerKind chain = SignerKind::Evm;

  // A plain copy of the key text; the wallet's own copy is wiped with it.
  std::string into_key() &&;
};

// Maps a chain name, ASCII letters compared case-insensitively, to its kind:
// "evm", "svm" or "solana", "tempo". Anything else is a Config error.
Result<SignerKind> payment_chain_from_name(std::string_view chain);

// A fresh key of the kind from the operating system's secure random source,
// with its address.
Result<GeneratedWallet> generate_payment_wallet(SignerKind kind);
// payment_chain_from_name, then generate_payment_wallet.
Result<GeneratedWallet> generate_payment_wallet(std::string_view chain);

}  // namespace velmora::payment
