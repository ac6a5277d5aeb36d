/*
 * Builds and signs Tempo transactions for a transferWithMemo charge and for an escrow approve plus
 * open or topUp, and computes the EIP-712 digest of channel vouchers. A Signer method checks its
 * inputs and builds ABI calldata for each call. It fills a tempo::Transaction, hashes its
 * fee-payer form with fee_payer_signing_hash, signs that hash with the secp key, and encodes the
 * hand-off bytes with encode_handoff. Both forms begin with append_common_fields, so the first ten
 * RLP items are the same bytes in the hash and in the hand-off. The escrow path also derives the
 * channel id for an open, using the signer's own EVM address as payer.
 */
#include "core/rpc/payment/signer/tempo.hpp"

#include "core/crypto/codec.hpp"
#include "core/crypto/keccak.hpp"
#include "core/crypto/rlp.hpp"
#include "core/rpc/payment/signer/secp.hpp"

namespace velmora::payment::tempo {
namespace {

namespace rlp = crypto::rlp;

std::array<std::uint8_t, 4> selector(std::string_view signature) {
  // The selector is the first four bytes of Keccak-256 over the exact signature text, so any space
  // or parameter name changes it.
  auto h = crypto::keccak256(signature);
  return {h[0], h[1], h[2], h[3]};
}

void append(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// "0x" or "0X" and exactly 40 hexadecimal digits.
bool is_strict_address(std::string_view text) {
  // Unlike address_word, this accepts "0X" as well and requires exactly 42 characters, which
  // address_bytes relies on when it skips two characters.
  if (text.size() != 42 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  for (char c : text.substr(2))
    if (crypto::hex_digit_value(c) < 0) return false;
  return true;
}

Address20 address_bytes(std::string_view strict) {
  Address20 a{};
  // Valid only after is_strict_address has passed; the first two characters are skipped unchecked.
  crypto::hex_decode_into(strict.substr(2), a);
  return a;
}

Result<Word> bytes32_with(std::string_view text, const char* length_message) {
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && digits[1] == 'x') digits.remove_prefix(2);
  // Same parity argument as address_word: "0x" is two characters, so the text and the digits share
  // parity.
  if (text.size() % 2 != 0) return SdkError::config("invalid bytes32: " + std::string(text));
  for (char c : digits)
    if (crypto::hex_digit_value(c) < 0) return SdkError::config("invalid bytes32: " + std::string(text));
  // The caller picks the message prefix; the count shown is bytes, so 62 digits read "got 31".
  if (digits.size() != 64) return SdkError::config(length_message + std::to_string(digits.size() / 2));
  Word w{};
  crypto::hex_decode_into(digits, w);
  return w;
}

// Items 1 to 10: chain id through valid after.
void append_common_fields(Bytes& payload, const Transaction& tx) {
  rlp::append_uint(payload, tx.chain_id);
  rlp::append_uint(payload, tx.max_priority_fee_per_gas);
  rlp::append_uint(payload, tx.max_fee_per_gas);
  rlp::append_uint(payload, tx.gas_limit);
  Bytes calls;
  for (const Call& c : tx.calls) {
    Bytes call;
    // Each call is encoded as the list [to, value 0, input]; no value is transferred.
    rlp::append_bytes(call, c.to);
    rlp::append_uint(call, 0);
    rlp::append_bytes(call, c.input);
    rlp::append_list(calls, call);
  }
  rlp::append_list(payload, calls);
  // The access list is always empty.
  rlp::append_list(payload, {});  // access list
  std::array<std::uint8_t, 32> nonce_key;
  // The nonce key is 32 bytes of 0xff with nonce 0, the same in every transaction built here.
  nonce_key.fill(0xff);
  rlp::append_bytes(payload, nonce_key);
  rlp::append_uint(payload, 0);  // nonce
  rlp::append_uint(payload, tx.valid_before);
  // Only valid_before varies; valid after is always 0.
  rlp::append_uint(payload, 0);  // valid after
}

Result<Bytes> open_calldata(const EscrowOpen& open) {
  // Errors come in argument order: payee, token, salt, then authorized signer.
  auto payee = address_word(open.payee);
  if (!payee) return std::move(payee).error();
  auto token = address_word(open.token);
  if (!token) return std::move(token).error();
  auto salt = bytes32(open.salt);
  if (!salt) return std::move(salt).error();
  auto authorized = address_word(open.authorized_signer);
  if (!authorized) return std::move(authorized).error();
  Bytes out;
  // 4 selector bytes plus five 32-byte words is 164 bytes.
  out.reserve(164);
  append(out, selector("open(address,address,uint128,bytes32,address)"));
  append(out, *payee);
  append(out, *token);
  // The deposit goes into a full 32-byte word through u128_word.
  append(out, crypto::u128_word(open.deposit));
  append(out, *salt);
  append(out, *authorized);
  return out;
}

Result<Bytes> top_up_calldata(const EscrowTopUp& top_up) {
  auto channel = bytes32(top_up.channel_id);
  if (!channel) return std::move(channel).error();
  Bytes out;
  // 4 selector bytes plus two words is 68 bytes.
  out.reserve(68);
  append(out, selector("topUp(bytes32,uint256)"));
  append(out, *channel);
  append(out, crypto::u128_word(top_up.additional_deposit));
  return out;
}

Bytes sign_and_encode(const secp::SigningKey& key, const Transaction& tx) {
  // The hash signed is the fee-payer form; the hand-off then carries this signature with the
  // sender's address in the fee-payer position.
  const Sig65 sig = secp::sign_prehash_65(key, fee_payer_signing_hash(tx));
  return encode_handoff(tx, secp::evm_address_bytes(key.public_xy), sig);
}

}  // namespace

Result<Word> bytes32(std::string_view text) { return bytes32_with(text, "bytes32 must be 32 bytes, got "); }

Result<Bytes> approve_calldata(std::string_view spender, u128 amount) {
  auto who = address_word(spender);
  if (!who) return std::move(who).error();
  Bytes out;
  // 4 selector bytes plus spender and amount words is 68 bytes.
  out.reserve(68);
  append(out, std::array<std::uint8_t, 4>{0x09, 0x5e, 0xa7, 0xb3});  // approve(address,uint256)
  append(out, *who);
  append(out, crypto::u128_word(amount));
  return out;
}

Word attribution_memo(std::string_view realm, std::string_view challenge_id) {
  // The layout: bytes 0 to 3 are the first four of Keccak-256("mpp"), byte 4 is 0x01, and bytes 5
  // to 14 are the first ten of the realm hash. Bytes 15 to 24 stay zero, and bytes 25 to 31 are
  // the first seven of the challenge id hash.
  Word memo{};
  auto tag = crypto::keccak256(std::string_view("mpp"));
  auto r = crypto::keccak256(realm);
  auto c = crypto::keccak256(challenge_id);
  for (std::size_t i = 0; i < 4; ++i) memo[i] = tag[i];
  memo[4] = 0x01;
  for (std::size_t i = 0; i < 10; ++i) memo[5 + i] = r[i];
  for (std::size_t i = 0; i < 7; ++i) memo[25 + i] = c[i];
  return memo;
}

Result<Bytes> transfer_with_memo_calldata(const TempoChargeRequest& req) {
  // Only the recipient is checked here; realm and challenge id are hashed as given, including
  // empty text.
  auto recipient = address_word(req.recipient);
  if (!recipient) return std::move(recipient).error();
  Bytes out;
  // 4 selector bytes plus recipient, amount and memo words is 100 bytes.
  out.reserve(100);
  append(out, std::array<std::uint8_t, 4>{0x95, 0x77, 0x7d, 0x59});  // transferWithMemo(address,uint256,bytes32)
  append(out, *recipient);
  append(out, crypto::u128_word(req.amount));
  append(out, attribution_memo(req.realm, req.challenge_id));
  return out;
}

Result<Word> compute_channel_id(std::string_view payer, std::string_view payee, std::string_view token,
                                std::string_view salt, std::string_view authorized_signer,
                                std::string_view escrow_contract, std::uint64_t chain_id) {
  // Keccak-256 over seven 32-byte words in a fixed order, payer, payee, token, salt, authorized
  // signer, escrow contract, chain id, which is 224 bytes in all; reordering changes the id.
  crypto::Keccak256 h;
  for (auto addr : {payer, payee, token}) {
    auto w = address_word(addr);
    if (!w) return std::move(w).error();
    h.update(*w);
  }
  auto s = bytes32(salt);
  if (!s) return std::move(s).error();
  h.update(*s);
  for (auto addr : {authorized_signer, escrow_contract}) {
    auto w = address_word(addr);
    if (!w) return std::move(w).error();
    h.update(*w);
  }
  // The chain id is widened to a 32-byte word like the other fields.
  h.update(crypto::u64_word(chain_id));
  return h.finish();
}

Word fee_payer_signing_hash(const Transaction& tx) {
  Bytes payload;
  append_common_fields(payload, tx);
  rlp::append_uint(payload, 0);  // fee token: not signed in the fee-payer form
  // In RLP a single byte below 0x80 encodes itself, so 0x00 stands as a one-byte item in the slot
  // where encode_handoff puts the sender's address.
  payload.push_back(0x00);       // a fee payer will sign
  rlp::append_list(payload, {});  // authorization list
  crypto::Keccak256 h;
  const std::uint8_t type = 0x76;
  // The type byte is hashed in front of the RLP list, outside it.
  h.update(std::span<const std::uint8_t>(&type, 1));
  h.update(rlp::list(payload));
  return h.finish();
}

// gcc 14 follows push_back's growth path below (dead after the reserve: the
// buffer has room) into the release of the old buffer and takes that
// pointer for one past the start of its allocation, which it never is. The
// warning is false.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 14
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
Bytes encode_handoff(const Transaction& tx, const Address20& payer, const Sig65& signature) {
  Bytes payload;
  append_common_fields(payload, tx);
  rlp::append_uint(payload, 0);  // fee token
  // Where the signing hash had the 0x00 marker, the hand-off carries the sender's 20-byte address
  // and, after the authorization list, its signature.
  rlp::append_bytes(payload, payer);
  rlp::append_list(payload, {});  // authorization list
  rlp::append_bytes(payload, signature);
  Bytes out;
  // Ten spare bytes cover the 0x78 prefix plus an RLP list header of at most nine bytes, one tag
  // byte and up to eight length bytes.
  out.reserve(payload.size() + 10);
  out.push_back(0x78);
  rlp::append_list(out, payload);
  return out;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 14
#pragma GCC diagnostic pop
#endif

Result<Word> voucher_digest(std::string_view channel_id, u128 cumulative_amount, std::uint64_t chain_id,
                            std::string_view escrow_contract) {
  // The domain name and version are fixed; only chain id and contract vary. A bad contract address
  // is reported before a bad channel id.
  const Eip712Domain domain{"Tempo Stream Channel", "1", chain_id, std::string(escrow_contract)};
  auto separator = secp::eip712_domain_separator(domain);
  if (!separator) return std::move(separator).error();
  auto channel = bytes32_with(channel_id, "channelId must be 32 bytes, got ");
  if (!channel) return std::move(channel).error();
  crypto::Keccak256 h;
  // The struct hash is Keccak-256 over the type hash, the channel id and the amount word, in that
  // order.
  h.update(crypto::keccak256(std::string_view("Voucher(bytes32 channelId,uint128 cumulativeAmount)")));
  h.update(*channel);
  h.update(crypto::u128_word(cumulative_amount));
  return secp::eip712_digest(*separator, h.finish());
}

}  // namespace velmora::payment::tempo

namespace velmora::payment {

Result<Bytes> EscrowAction::calldata() const {
  // An open gives open(...) calldata; anything else must be a topUp, which std::get enforces.
  if (const auto* open = std::get_if<EscrowOpen>(&action)) return tempo::open_calldata(*open);
  return tempo::top_up_calldata(std::get<EscrowTopUp>(action));
}

const std::string& EscrowAction::token() const {
  if (const auto* open = std::get_if<EscrowOpen>(&action)) return open->token;
  return std::get<EscrowTopUp>(action).token;
}

// The approve in sign_escrow_tx uses this amount, the deposit or the additional deposit.
u128 EscrowAction::amount() const {
  if (const auto* open = std::get_if<EscrowOpen>(&action)) return open->deposit;
  return std::get<EscrowTopUp>(action).additional_deposit;
}

Result<Bytes> Signer::sign_tempo_tx(const TempoChargeRequest& req) const {
  // The kind is checked first, then the key, then the currency address, the recipient, and finally
  // valid_before.
  if (kind_ != SignerKind::Tempo) return SdkError::config("sign_tempo_tx requires a Tempo signer");
  const auto& key = key_->secp();
  if (!key) return key.error();
  // The currency is the token contract the call goes to, so it must be a strict 42-character
  // address before address_bytes reads it.
  if (!tempo::is_strict_address(req.currency)) return SdkError::config("invalid address: " + req.currency);
  auto input = tempo::transfer_with_memo_calldata(req);
  if (!input) return std::move(input).error();
  // Checked after the calldata, so a bad recipient is reported before a zero validBefore.
  if (req.valid_before == 0) return SdkError::config("validBefore must be non-zero");

  tempo::Transaction tx;
  tx.chain_id = req.chain_id;
  // Absent fields fall back to the tempo defaults; a value given as 0 is used as 0.
  tx.max_priority_fee_per_gas = req.max_priority_fee_per_gas.value_or(tempo::kDefaultMaxPriorityFeePerGas);
  tx.max_fee_per_gas = req.max_fee_per_gas.value_or(tempo::kDefaultMaxFeePerGas);
  tx.gas_limit = req.gas_limit.value_or(tempo::kDefaultChargeGasLimit);
  tx.calls.push_back({tempo::address_bytes(req.currency), std::move(*input)});
  tx.valid_before = req.valid_before;
  return tempo::sign_and_encode(key.value(), tx);
}

Result<SignedEscrow> Signer::sign_escrow_tx(const TempoEscrowRequest& req) const {
  if (kind_ != SignerKind::Tempo) return SdkError::config("sign_escrow_tx requires a Tempo signer");
  const auto& key = key_->secp();
  if (!key) return key.error();
  const std::string& token = req.action.token();
  // Both call targets must be strict addresses, because address_bytes reads them without checking.
  if (!tempo::is_strict_address(req.escrow_contract)) return SdkError::config("invalid address: " + req.escrow_contract);
  if (!tempo::is_strict_address(token)) return SdkError::config("invalid address: " + token);
  auto approve = tempo::approve_calldata(req.escrow_contract, req.action.amount());
  if (!approve) return std::move(approve).error();
  auto action = req.action.calldata();
  if (!action) return std::move(action).error();
  if (req.valid_before == 0) return SdkError::config("validBefore must be non-zero");

  tempo::Transaction tx;
  tx.chain_id = req.chain_id;
  tx.max_priority_fee_per_gas = tempo::kDefaultMaxPriorityFeePerGas;
  tx.max_fee_per_gas = tempo::kDefaultMaxFeePerGas;
  // Escrow transactions always use the default fees and the escrow gas limit; the request cannot
  // override them.
  tx.gas_limit = tempo::kEscrowGasLimit;
  // Order matters: the token approve for the escrow contract comes before the open or topUp that
  // spends it.
  tx.calls.push_back({tempo::address_bytes(token), std::move(*approve)});
  tx.calls.push_back({tempo::address_bytes(req.escrow_contract), std::move(*action)});
  tx.valid_before = req.valid_before;

  SignedEscrow out;
  // Signing happens before the channel id is derived, so an error there discards an already signed
  // hand-off.
  out.handoff = tempo::sign_and_encode(key.value(), tx);
  if (const auto* open = std::get_if<EscrowOpen>(&req.action.action)) {
    // The payer in the channel id is the signer's own lower-case EVM address, derived from the
    // same key that signed.
    const std::string payer = secp::evm_address(key->public_xy);
    auto id = tempo::compute_channel_id(payer, open->payee, open->token, open->salt, open->authorized_signer,
                                        req.escrow_contract, req.chain_id);
    if (!id) return std::move(id).error();
    out.channel_id = *id;
  }
  return out;
}

Result<std::string> Signer::sign_session_voucher(std::string_view channel_id, u128 cumulative_amount,
                                                 std::uint64_t chain_id, std::string_view escrow_contract) const {
  // No kind check: any signer's key text is read as secp256k1 here.
  const auto& key = key_->secp();
  if (!key) return key.error();
  auto digest = tempo::voucher_digest(channel_id, cumulative_amount, chain_id, escrow_contract);
  if (!digest) return std::move(digest).error();
  // r, s and v as "0x" and 130 lower-case-or-codec hex digits from hex_prefixed.
  return crypto::hex_prefixed(secp::sign_prehash_65(key.value(), *digest));
}

}  // namespace velmora::payment
