/*
 * Tests the Solana side of the payment signer: Ed25519 point checks, associated token address
 * derivation, key parsing and signing, and the bytes of signed token transfer transactions.
 * Expected values come from the vec tables. request_of turns a SvmTransferCase into a
 * SvmTransferRequest, and first_transfer names the case the layout tests rely on. Errors are
 * compared as text through config_error, so both the wording and the order in which inputs are
 * checked are under test.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "core/crypto/codec.hpp"
#include "core/crypto/edwards.hpp"
#include "core/rpc/payment/signer/signer.hpp"
#include "core/rpc/payment/signer/svm.hpp"
#include "payment_vectors.hpp"
#include "test_util.hpp"

namespace c = velmora::crypto;
namespace p = velmora::payment;
namespace svm = velmora::payment::svm;
using p::Signer;
using p::SignerKind;
using testutil::config_error;
using testutil::hex;
using testutil::unhex;

namespace {

// Decoded bytes fill the array from the front, and a shorter input leaves the rest zero.
std::array<std::uint8_t, 32> arr32(std::string_view hex_text) {
  std::array<std::uint8_t, 32> a{};
  auto b = unhex(hex_text);
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// The memo is hex-decoded to raw bytes, and decimals is narrowed to uint8_t.
p::SvmTransferRequest request_of(const vec::SvmTransferCase& v) {
  p::SvmTransferRequest r;
  r.mint = v.mint;
  r.pay_to = v.pay_to;
  r.fee_payer = v.fee_payer;
  r.recent_blockhash = v.blockhash;
  r.token_program = v.token_program;
  r.memo = unhex(v.memo_hex);
  r.amount = v.amount;
  r.decimals = static_cast<std::uint8_t>(v.decimals);
  return r;
}

const vec::SvmTransferCase& first_transfer() { return vec::kSvmTransfer[0]; }

}  // namespace

// Every 32-byte encoding's decompression verdict must equal the table's on_curve value.
TEST(SolanaCurve, DecompressionVerdictsMatchSolders) {
  for (const auto& v : vec::kCurve)
    EXPECT_EQ(c::ed25519_point_decompresses(arr32(v.bytes_hex)), v.on_curve) << v.bytes_hex;
}

TEST(SolanaCurve, LibsodiumValidationIsStricter) {
  // Small-order and non-canonical encodings decompress, yet libsodium's
  // validation refuses them: it cannot serve for address derivation.
  ASSERT_GE(sodium_init(), 0);
  int differ = 0;
  // Counts the encodings the table marks as on the curve but libsodium rejects.
  for (const auto& v : vec::kCurve) {
    const auto b = arr32(v.bytes_hex);
    if (v.on_curve && crypto_core_ed25519_is_valid_point(b.data()) == 0) ++differ;
  }
  EXPECT_GE(differ, 5);
}

TEST(SolanaAta, MatchesSoldersIncludingLowBumps) {
  int below_255 = 0, below_254 = 0;
  for (const auto& v : vec::kAta) {
    // decode_pubkey(...).value() is used directly, so every table address must be valid base58 of
    // 32 bytes.
    auto got = svm::associated_token_address(svm::decode_pubkey(v.owner).value(), svm::decode_pubkey(v.program).value(),
                                             svm::decode_pubkey(v.mint).value());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(c::base58_encode(*got), v.address) << v.owner;
    // Counting the comparisons as integers makes the test fail unless the table holds bumps below
    // 255 and below 254.
    below_255 += v.bump < 255;
    below_254 += v.bump < 254;
  }
  EXPECT_GT(below_255, 0);
  EXPECT_GT(below_254, 0);
}

TEST(SolanaKey, Ed25519MatchesPyNaCl) {
  for (const auto& v : vec::kEd25519) {
    // Both text forms of the key must give the same address, the same base58 SIWS signature and
    // the same raw hex signature.
    for (const char* text : {v.keypair_b58, v.seed_b58}) {
      const Signer signer(SignerKind::Svm, text);
      EXPECT_EQ(signer.address().value(), v.public_b58);
      const auto msg = unhex(v.message_hex);
      EXPECT_EQ(signer.sign_siws(std::string(msg.begin(), msg.end())).value(), v.signature_b58);
      auto key = svm::signing_key_from_text(text);
      ASSERT_TRUE(key.ok());
      EXPECT_EQ(hex(svm::sign(*key, msg)), v.signature_hex);
    }
  }
}

TEST(SolanaKey, ParserRules) {
  const std::string kp = vec::kEd25519[0].keypair_b58;
  const std::string want = vec::kEd25519[0].public_b58;
  // Leading and trailing white space, including the UTF-8 ideographic space, is trimmed before
  // decoding.
  for (const std::string& text : {"  " + kp, kp + "\n", "\t" + kp + " \xE3\x80\x80"})
    EXPECT_EQ(Signer(SignerKind::Svm, text).address().value(), want);
  // The public half of a keypair is not compared with the seed's.
  auto bytes = c::base58_decode(kp).value();
  // Byte 40 lies in the second 32 bytes of the keypair, yet the expected address does not change,
  // so the address comes from the first 32 bytes.
  bytes[40] ^= 1;
  EXPECT_EQ(Signer(SignerKind::Svm, c::base58_encode(bytes)).address().value(), want);

  // Each text holds a character outside the Base58 alphabet or an inner space, and all of them
  // give the same message.
  for (std::string bad : {kp.substr(0, 10) + "0", kp.substr(0, 10) + "O", "I" + kp, std::string("l"), kp.substr(0, 5) + " " + kp.substr(5)})
    EXPECT_EQ(config_error(Signer(SignerKind::Svm, bad).address()), "Solana key is not valid base58");
  const std::vector<std::uint8_t> b31(31, 7);
  // Thirty-one bytes decode but are too short. Empty text gives the same length error, not a
  // base58 error.
  EXPECT_EQ(config_error(Signer(SignerKind::Svm, c::base58_encode(b31)).address()),
            "Solana key must be at least 32 bytes");
  EXPECT_EQ(config_error(Signer(SignerKind::Svm, "").address()), "Solana key must be at least 32 bytes");
}

TEST(SolanaKey, SiwsRefusesOtherSigners) {
  // A valid secp256k1 key does not help: only the SVM kind may sign SIWS.
  for (SignerKind kind : {SignerKind::Evm, SignerKind::Tempo})
    EXPECT_EQ(config_error(Signer(kind, vec::kEvmKeys[0].key).sign_siws("m")), "SIWS signing requires an SVM signer");
}

TEST(SolanaTransfer, BytesMatchSolders) {
  for (const auto& v : vec::kSvmTransfer) {
    auto tx = Signer(SignerKind::Svm, v.key).sign_svm_transfer(request_of(v));
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    EXPECT_EQ(hex(*tx), v.tx_hex);
  }
}

TEST(SolanaTransfer, Layout) {
  const auto& v = first_transfer();  // 12-byte memo, amount 1000, 6 decimals
  ASSERT_EQ(std::string(v.memo_hex).size(), 24u);
  const auto tx = Signer(SignerKind::Svm, v.key).sign_svm_transfer(request_of(v)).value();
  // 0x02 is the compact-u16 signature count. Bytes 1..64 are the first slot, left as zeros, and
  // bytes 65..128 hold the owner's signature, so the message starts at 129.
  EXPECT_EQ(tx[0], 0x02);
  EXPECT_EQ(std::vector<std::uint8_t>(tx.begin() + 1, tx.begin() + 65), std::vector<std::uint8_t>(64, 0));
  const std::vector<std::uint8_t> msg(tx.begin() + 129, tx.end());
  // 0x80 marks a versioned message. The header 02 00 04 and the account count 08 follow.
  EXPECT_EQ(hex(std::vector<std::uint8_t>(msg.begin(), msg.begin() + 5)), "8002000408");
  const std::string tail = hex(std::vector<std::uint8_t>(msg.end() - 16, msg.end()));
  // The 16-byte tail is: memo program index 07, zero accounts 00, data length 0c (12), the memo
  // bytes, and a final 00 for an empty lookup table list.
  EXPECT_EQ(tail, "07000c" + std::string(v.memo_hex) + "00");
  // The owner's signature verifies over the message bytes.
  auto key = svm::signing_key_from_text(v.key).value();
  // Zero from libsodium means the detached signature at offset 65 verifies over the message with
  // the owner's public key.
  EXPECT_EQ(crypto_sign_verify_detached(tx.data() + 65, msg.data(), msg.size(), key.public_key.data()), 0);
}

TEST(SolanaTransfer, MemoLimit) {
  auto req = request_of(first_transfer());
  // 256 bytes is the largest memo accepted.
  req.memo.assign(256, 'm');
  auto tx = Signer(SignerKind::Svm, first_transfer().key).sign_svm_transfer(req);
  ASSERT_TRUE(tx.ok());
  // The memo instruction's data length is the compact-u16 0x80 0x02.
  const std::vector<std::uint8_t> tail(tx->end() - 256 - 4, tx->end() - 256 - 1);
  EXPECT_EQ(hex(tail), "008002");
  // One more byte, 257 in all, is refused.
  req.memo.push_back('m');
  EXPECT_EQ(config_error(Signer(SignerKind::Svm, first_transfer().key).sign_svm_transfer(req)),
            "x402 Solana memo exceeds the maximum 256 bytes");
}

TEST(SolanaTransfer, PayeeEqualToOwnerSharesTheTokenAccount) {
  auto req = request_of(first_transfer());
  const Signer signer(SignerKind::Svm, first_transfer().key);
  // Pays the signer's own address, so the payee's token account is the owner's.
  req.pay_to = signer.address().value();
  const auto tx = signer.sign_svm_transfer(req).value();
  const std::vector<std::uint8_t> msg(tx.begin() + 129, tx.end());
  // accounts start after 0x80, the header and the count: 5 bytes
  auto key_at = [&](int i) { return std::vector<std::uint8_t>(msg.begin() + 5 + 32 * i, msg.begin() + 5 + 32 * (i + 1)); };
  // The same key sits at account indexes 2 and 3.
  EXPECT_EQ(key_at(2), key_at(3));
  // transfer instruction: program 5, 4 accounts 2, 4, 2, 1
  const std::string m = hex(msg);
  // 0a is the 10-byte data length: the 0c transferChecked tag, 8 amount bytes and 1 decimals byte.
  EXPECT_NE(m.find("05040204020" "1" "0a0c"), std::string::npos);
}

TEST(SolanaTransfer, Errors) {
  const auto& v = first_transfer();
  const Signer signer(SignerKind::Svm, v.key);
  // The request is taken by value, so each call sees only its own edits.
  auto expect = [&](p::SvmTransferRequest r, const std::string& want) {
    EXPECT_EQ(config_error(signer.sign_svm_transfer(r)), want);
  };
  auto r = request_of(v);
  // This token program text is valid base58 but is not a known program, so the error names both
  // the mint and the program.
  r.token_program = "tokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";
  expect(r, "mint " + r.mint + " is owned by " + r.token_program + ", which is not a known SPL token program");
  r = request_of(v);
  r.mint = "0OIl";
  expect(r, "invalid base58 pubkey: 0OIl");
  r = request_of(v);
  // "1111" decodes to four zero bytes, so it fails the length check, not the alphabet check.
  r.fee_payer = "1111";
  expect(r, "pubkey must be 32 bytes: 1111");
  r = request_of(v);
  const std::vector<std::uint8_t> b31(31, 9);
  // The blockhash goes through the same pubkey decoder, so its error uses the pubkey wording.
  r.recent_blockhash = c::base58_encode(b31);
  expect(r, "pubkey must be 32 bytes: " + r.recent_blockhash);
  // Decoding order: the mint before the payee.
  r = request_of(v);
  r.mint = "x0";
  r.pay_to = "y0";
  expect(r, "invalid base58 pubkey: x0");

  // A non-SVM signer is refused by kind while holding the Solana key. An SVM signer with bad key
  // text reports the key error from the transfer call.
  for (SignerKind kind : {SignerKind::Evm, SignerKind::Tempo})
    EXPECT_EQ(config_error(Signer(kind, v.key).sign_svm_transfer(request_of(v))),
              "sign_svm_transfer requires an Svm signer");
  EXPECT_EQ(config_error(Signer(SignerKind::Svm, "0").sign_svm_transfer(request_of(v))),
            "Solana key is not valid base58");
}

TEST(SolanaTransfer, BuildMessageRejectsBadBlockhash) {
  // Calls build_message directly with header {1, 0, 0} and one zero key, so that only the
  // blockhash can fail.
  const std::array<svm::Pubkey, 1> keys{};
  EXPECT_EQ(config_error(svm::build_message({1, 0, 0}, keys, "not-base58!", {})), "invalid base58 pubkey: not-base58!");
}
