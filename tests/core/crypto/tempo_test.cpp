/*
 * Tests Tempo payment signing: charge transactions built around a transfer call with a memo,
 * escrow open and top-up transactions with their channel ids, session voucher signatures, and
 * bytes32 parsing. charge_of and escrow_of turn vec rows into requests. Calldata, signing hashes
 * and handoff bytes are compared whole with the tables, while the shape tests pick fixed byte
 * patterns out of the hex. ErrorsInOrder tests break several inputs at once, so the first message
 * returned pins down which check runs first.
 */
#include <gtest/gtest.h>

#include "core/crypto/keccak.hpp"
#include "core/rpc/payment/signer/secp.hpp"
#include "core/rpc/payment/signer/signer.hpp"
#include "core/rpc/payment/signer/tempo.hpp"
#include "payment_vectors.hpp"
#include "test_util.hpp"

namespace c = velmora::crypto;
namespace p = velmora::payment;
namespace tempo = velmora::payment::tempo;
using p::Signer;
using p::SignerKind;
using testutil::config_error;
using testutil::hex;
using testutil::u128_of;
using testutil::unhex;

namespace {

// Empty fee and gas strings leave the request fields at their defaults. Non-empty ones are parsed,
// as u128 decimals for the fees and with stoull for gas.
p::TempoChargeRequest charge_of(const vec::TempoChargeCase& v) {
  p::TempoChargeRequest r;
  if (*v.max_fee) r.max_fee_per_gas = u128_of(v.max_fee);
  if (*v.priority_fee) r.max_priority_fee_per_gas = u128_of(v.priority_fee);
  if (*v.gas_limit) r.gas_limit = std::stoull(v.gas_limit);
  r.amount = u128_of(v.amount);
  r.currency = v.currency;
  r.recipient = v.recipient;
  r.challenge_id = v.challenge_id;
  r.realm = v.realm;
  r.chain_id = v.chain_id;
  r.valid_before = v.valid_before;
  return r;
}

p::TempoEscrowRequest escrow_of(const vec::TempoEscrowCase& v) {
  p::TempoEscrowRequest r;
  // "open" builds EscrowOpen from amount, payee, token, salt and authorized signer. Any other kind
  // tops up the existing channel channel_in.
  if (std::string(v.kind) == "open")
    r.action.action = p::EscrowOpen{u128_of(v.amount), v.payee, v.token, v.salt, v.authorized_signer};
  else
    r.action.action = p::EscrowTopUp{v.channel_in, u128_of(v.amount), v.token};
  r.chain_id = v.chain_id;
  r.valid_before = v.valid_before;
  r.escrow_contract = v.escrow;
  return r;
}

// The key of the first charge case is reused by the error tests below.
const std::string kTempoKey = vec::kTempoCharge[0].key;

}  // namespace

TEST(TempoCharge, MemoCalldataHashAndHandoffMatchPeers) {
  for (const auto& v : vec::kTempoCharge) {
    const auto req = charge_of(v);
    // The memo depends only on the realm and the challenge id.
    EXPECT_EQ(hex(tempo::attribution_memo(v.realm, v.challenge_id)), v.memo_hex);
    EXPECT_EQ(hex(tempo::transfer_with_memo_calldata(req).value()), v.calldata_hex);
    auto handoff = Signer(SignerKind::Tempo, v.key).sign_tempo_tx(req);
    ASSERT_TRUE(handoff.ok()) << handoff.error().message();
    EXPECT_EQ(hex(*handoff), v.handoff_hex);
  }
}

TEST(TempoCharge, SigningHashMatchesPeer) {
  const auto& v = vec::kTempoCharge[0];
  // Builds the fee payer's view of case 0 by hand with the default fee and gas constants. It
  // matches only because that case leaves those fields empty.
  tempo::Transaction tx;
  tx.chain_id = v.chain_id;
  tx.max_priority_fee_per_gas = tempo::kDefaultMaxPriorityFeePerGas;
  tx.max_fee_per_gas = tempo::kDefaultMaxFeePerGas;
  tx.gas_limit = tempo::kDefaultChargeGasLimit;
  p::Address20 to{};
  // Drops the "0x" of the currency and copies its 20 bytes into the call target.
  auto cur = unhex(std::string(v.currency).substr(2));
  std::copy(cur.begin(), cur.end(), to.begin());
  tx.calls.push_back({to, unhex(v.calldata_hex)});
  tx.valid_before = v.valid_before;
  EXPECT_EQ(hex(tempo::fee_payer_signing_hash(tx)), v.signing_hash_hex);
}

TEST(TempoCharge, HandoffShape) {
  const auto& v = vec::kTempoCharge[0];  // defaults for fees and gas
  const auto h = Signer(SignerKind::Tempo, v.key).sign_tempo_tx(charge_of(v)).value();
  const std::string x = hex(h);
  // 0x78 is the leading type byte of the handoff.
  EXPECT_EQ(h.front(), 0x78);
  // An RLP integer is 0x80 plus its byte count, then the bytes: 0x0249f0 = 150000, 0x02540be400 =
  // 10000000000 and 0x77359400 = 2000000000.
  EXPECT_NE(x.find("830249f0"), std::string::npos);      // gas limit 150000
  EXPECT_NE(x.find("8502540be400"), std::string::npos);  // 10 gwei
  EXPECT_NE(x.find("8477359400"), std::string::npos);    // 2 gwei
  // Guarantees that the 67-byte signature and the 22 bytes before it lie inside h.
  ASSERT_GT(h.size(), 67u + 21u);
  // b8 41 is the RLP header of a 65-byte string, and its last byte, the recovery value, is 27 or
  // 28.
  EXPECT_EQ(h[h.size() - 67], 0xb8);
  EXPECT_EQ(h[h.size() - 66], 0x41);
  EXPECT_TRUE(h.back() == 27 || h.back() == 28);
  // address() must be lowercase 0x-prefixed hex, or the substring comparison below fails.
  const std::string payer = Signer(SignerKind::Tempo, v.key).address().value();
  // 0x94, the 20 payer bytes, then the empty authorization list 0xc0.
  EXPECT_EQ(x.substr(x.size() - 2 * (67 + 22), 2 * 22), "94" + payer.substr(2) + "c0");
}

TEST(TempoCharge, ErrorsInOrder) {
  const auto base = charge_of(vec::kTempoCharge[0]);
  const Signer signer(SignerKind::Tempo, kTempoKey);
  // Other kinds are refused by kind even though "bad key" is also invalid, while the Tempo kind
  // reports the key error.
  for (SignerKind kind : {SignerKind::Evm, SignerKind::Svm})
    EXPECT_EQ(config_error(Signer(kind, "bad key").sign_tempo_tx(base)), "sign_tempo_tx requires a Tempo signer");
  EXPECT_EQ(config_error(Signer(SignerKind::Tempo, "bad key").sign_tempo_tx(base)), "payment key is not valid hex");

  auto r = base;
  // 39 hex digits is an odd length. valid_before is zeroed as well, so the address error must come
  // before the validBefore check.
  r.currency = "0x" + std::string(39, 'a');
  r.valid_before = 0;
  EXPECT_EQ(config_error(signer.sign_tempo_tx(r)), "invalid address: " + r.currency);
  r = base;
  r.currency = std::string(40, 'a');  // the prefix is required here
  EXPECT_EQ(config_error(signer.sign_tempo_tx(r)), "invalid address: " + r.currency);
  r = base;
  // "0x1234" is valid hex of only 2 bytes, and its length error also comes before validBefore.
  r.recipient = "0x1234";
  r.valid_before = 0;
  EXPECT_EQ(config_error(signer.sign_tempo_tx(r)), "address must be 20 bytes, got 2");
  r = base;
  r.valid_before = 0;
  EXPECT_EQ(config_error(signer.sign_tempo_tx(r)), "validBefore must be non-zero");
}

TEST(TempoEscrow, CalldataHandoffAndChannelIdMatchPeers) {
  for (const auto& v : vec::kTempoEscrow) {
    const auto req = escrow_of(v);
    EXPECT_EQ(hex(tempo::approve_calldata(v.escrow, u128_of(v.amount)).value()), v.approve_hex);
    EXPECT_EQ(hex(req.action.calldata().value()), v.action_hex);
    auto signed_tx = Signer(SignerKind::Tempo, v.key).sign_escrow_tx(req);
    ASSERT_TRUE(signed_tx.ok()) << signed_tx.error().message();
    EXPECT_EQ(hex(signed_tx->handoff), v.handoff_hex);
    // 0x83 1e8480 encodes the gas limit 2000000.
    EXPECT_NE(hex(signed_tx->handoff).find("831e8480"), std::string::npos);  // gas limit 2 000 000
    if (*v.channel_id_hex) {
      ASSERT_TRUE(signed_tx->channel_id.has_value());
      EXPECT_EQ(hex(*signed_tx->channel_id), v.channel_id_hex);
    } else {
      EXPECT_FALSE(signed_tx->channel_id.has_value());
      EXPECT_EQ(std::string(v.action_hex).substr(0, 8), "b67644b9");
      EXPECT_EQ(std::string(v.action_hex).size(), 2u * 68);
    }
  }
}

TEST(TempoEscrow, ChannelIdDependsOnEveryInput) {
  const std::string a = "0x" + std::string(40, '1'), b = "0x" + std::string(40, '2'), t = "0x" + std::string(40, '3');
  const std::string s = "0x" + std::string(64, '4'), au = "0x" + std::string(40, '5'), e = "0x" + std::string(40, '6');
  // Salt is 32 bytes and the other six are 20-byte addresses. Changing any single input, chain id
  // included, must change the id.
  const auto base = tempo::compute_channel_id(a, b, t, s, au, e, 1).value();
  EXPECT_EQ(tempo::compute_channel_id(a, b, t, s, au, e, 1).value(), base);
  const std::string o = "0x" + std::string(40, '9'), os = "0x" + std::string(64, '9');
  EXPECT_NE(tempo::compute_channel_id(o, b, t, s, au, e, 1).value(), base);
  EXPECT_NE(tempo::compute_channel_id(a, o, t, s, au, e, 1).value(), base);
  EXPECT_NE(tempo::compute_channel_id(a, b, o, s, au, e, 1).value(), base);
  EXPECT_NE(tempo::compute_channel_id(a, b, t, os, au, e, 1).value(), base);
  EXPECT_NE(tempo::compute_channel_id(a, b, t, s, o, e, 1).value(), base);
  EXPECT_NE(tempo::compute_channel_id(a, b, t, s, au, o, 1).value(), base);
  EXPECT_NE(tempo::compute_channel_id(a, b, t, s, au, e, 2).value(), base);
  // A one-byte salt fails the length check, and the error reports the byte count.
  EXPECT_EQ(config_error(tempo::compute_channel_id(a, b, t, "0x12", au, e, 1)), "bytes32 must be 32 bytes, got 1");
}

TEST(TempoEscrow, ErrorsInOrder) {
  const auto open = escrow_of(vec::kTempoEscrow[0]);
  const Signer signer(SignerKind::Tempo, kTempoKey);
  for (SignerKind kind : {SignerKind::Evm, SignerKind::Svm})
    EXPECT_EQ(config_error(Signer(kind, kTempoKey).sign_escrow_tx(open)), "sign_escrow_tx requires a Tempo signer");

  auto r = open;
  r.escrow_contract = "0xabc";
  std::get<p::EscrowOpen>(r.action.action).token = "0xdef";
  // Both the escrow and the token are bad, but the escrow is reported first.
  EXPECT_EQ(config_error(signer.sign_escrow_tx(r)), "invalid address: 0xabc");
  r = open;
  std::get<p::EscrowOpen>(r.action.action).token = "0xdef";
  EXPECT_EQ(config_error(signer.sign_escrow_tx(r)), "invalid address: 0xdef");
  // "0X" passes the first check, then fails as the approve spender.
  r = open;
  r.escrow_contract = "0X" + r.escrow_contract.substr(2);
  EXPECT_EQ(config_error(signer.sign_escrow_tx(r)), "invalid address: " + r.escrow_contract);
  r = open;
  // 63 digits is odd, so the salt is invalid bytes32, reported before the zero validBefore.
  std::get<p::EscrowOpen>(r.action.action).salt = "0x" + std::string(63, 'a');
  r.valid_before = 0;
  EXPECT_EQ(config_error(signer.sign_escrow_tx(r)), "invalid bytes32: 0x" + std::string(63, 'a'));
  r = open;
  std::get<p::EscrowOpen>(r.action.action).payee = "0x00";
  std::get<p::EscrowOpen>(r.action.action).salt = "zz";
  // A one-byte payee is reported ahead of the bad salt "zz".
  EXPECT_EQ(config_error(signer.sign_escrow_tx(r)), "address must be 20 bytes, got 1");
  r = open;
  r.valid_before = 0;
  EXPECT_EQ(config_error(signer.sign_escrow_tx(r)), "validBefore must be non-zero");
  auto top = escrow_of(vec::kTempoEscrow[1]);
  std::get<p::EscrowTopUp>(top.action.action).channel_id = "0x" + std::string(62, 'a');
  // 62 digits is 31 bytes, so the top-up channel id fails on length.
  EXPECT_EQ(config_error(signer.sign_escrow_tx(top)), "bytes32 must be 32 bytes, got 31");
}

TEST(TempoVoucher, SignaturesMatchEthAccount) {
  for (const auto& v : vec::kVoucher) {
    for (SignerKind kind : {SignerKind::Tempo, SignerKind::Evm}) {
      // Tempo and EVM signers must give identical voucher signatures for the same key.
      auto sig = Signer(kind, v.key).sign_session_voucher(v.channel_id, u128_of(v.amount), v.chain_id, v.escrow);
      ASSERT_TRUE(sig.ok()) << sig.error().message();
      EXPECT_EQ(*sig, std::string("0x") + v.signature_hex);
    }
  }
  // With and without "0x" the channel id signs identically.
  const auto& v = vec::kVoucher[0];
  const std::string bare = std::string(v.channel_id).substr(2);
  EXPECT_EQ(Signer(SignerKind::Tempo, v.key).sign_session_voucher(bare, u128_of(v.amount), v.chain_id, v.escrow).value(),
            std::string("0x") + v.signature_hex);
}

TEST(TempoVoucher, ErrorsInOrder) {
  const Signer signer(SignerKind::Tempo, kTempoKey);
  const std::string escrow = vec::kVoucher[0].escrow;
  // The voucher names the field channelId in its length error, but an odd digit count still
  // reports invalid bytes32.
  EXPECT_EQ(config_error(signer.sign_session_voucher("0x" + std::string(62, 'a'), 1, 1, escrow)),
            "channelId must be 32 bytes, got 31");
  EXPECT_EQ(config_error(signer.sign_session_voucher("0x" + std::string(63, 'a'), 1, 1, escrow)),
            "invalid bytes32: 0x" + std::string(63, 'a'));
  // The bad escrow is reported before the unparsable channel id "zz".
  EXPECT_EQ(config_error(signer.sign_session_voucher("zz", 1, 1, "0x12")), "address must be 20 bytes, got 1");
  // An empty key after "0x" fails as a secp256k1 key before any other input is examined.
  EXPECT_EQ(config_error(Signer(SignerKind::Tempo, "0x").sign_session_voucher("zz", 1, 1, "0x12")),
            "payment key is not a valid secp256k1 key");
}

TEST(TempoBytes32, Rules) {
  const std::string d(64, 'A');
  // Hex digits of either case are accepted, with or without a lowercase "0x", and come back
  // lowercase. An uppercase "0X" is invalid, and 33 bytes fail the length check.
  EXPECT_EQ(hex(tempo::bytes32("0x" + d).value()), std::string(64, 'a'));
  EXPECT_EQ(hex(tempo::bytes32(d).value()), std::string(64, 'a'));
  EXPECT_EQ(config_error(tempo::bytes32("0X" + d)), "invalid bytes32: 0X" + d);
  EXPECT_EQ(config_error(tempo::bytes32(d + "aa")), "bytes32 must be 32 bytes, got 33");
}
