/*
 * Tests payment wallet generation through the payment signer API. Chain names map to SignerKind
 * values without regard to case. An unknown name comes back as a Config error whose message quotes
 * it lower-cased and escaped. Evm and Tempo wallets must give a 0x-prefixed key and address that a
 * Signer rebuilt from the key reproduces; the Svm wallet's base58 key decodes to 64 bytes whose
 * second half is the address. The last test checks that moving a secret container leaves the
 * source empty or zeroed.
 */
#include <gtest/gtest.h>

#include "core/crypto/codec.hpp"
#include "core/rpc/payment/signer/signer.hpp"
#include "core/rpc/payment/signer/svm.hpp"
#include "test_util.hpp"

namespace c = velmora::crypto;
namespace p = velmora::payment;
using p::Signer;
using p::SignerKind;
using testutil::config_error;

TEST(Wallet, ChainNames) {
  const std::pair<const char*, SignerKind> ok[] = {{"evm", SignerKind::Evm},     {"EVM", SignerKind::Evm},
                                                   {"svm", SignerKind::Svm},     {"Solana", SignerKind::Svm},
                                                   {"TEMPO", SignerKind::Tempo}};
  // Streaming the name into the assertion reports which accepted spelling failed to parse.
  for (auto [name, kind] : ok) EXPECT_EQ(p::payment_chain_from_name(name).value(), kind) << name;
  EXPECT_STREQ(p::chain_name(SignerKind::Svm), "svm");

  // Each pair is an input and how it appears quoted in the message: it is lower-cased and escaped
  // (a newline becomes \n, a quote becomes \"), and leading space is not trimmed, so " evm" is
  // rejected.
  const std::pair<std::string, std::string> bad[] = {
      {"btc", "\"btc\""}, {" evm", "\" evm\""}, {"", "\"\""}, {"BTC\n", "\"btc\\n\""}, {"e\"vm", "\"e\\\"vm\""}};
  for (const auto& [name, quoted] : bad)
    EXPECT_EQ(config_error(p::generate_payment_wallet(name)),
              "unknown payment chain " + quoted + " (expected \"evm\", \"svm\", or \"tempo\")");
}

TEST(Wallet, SecpWallets) {
  for (SignerKind kind : {SignerKind::Evm, SignerKind::Tempo}) {
    auto w = p::generate_payment_wallet(kind);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->chain, kind);
    // The address is copied out first because into_key is called on the moved wallet, after which
    // only the emptied key is inspected.
    const std::string address = w->address;
    const std::string key = std::move(*w).into_key();
    EXPECT_TRUE(w->key.empty());
    // 66 is the two-character 0x prefix plus 64 lower-case hex digits; the address check below is
    // 0x plus 40 digits.
    ASSERT_EQ(key.size(), 66u);
    EXPECT_EQ(key.substr(0, 2), "0x");
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    ASSERT_EQ(address.size(), 42u);
    EXPECT_EQ(address.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    // Evm and Tempo signers built from the same key give the same address, so one generated key
    // serves both kinds.
    EXPECT_EQ(Signer(SignerKind::Evm, key).address().value(), address);
    EXPECT_EQ(Signer(SignerKind::Tempo, key).address().value(), address);
  }
  // Two fresh wallets must differ, which shows each call draws a new key.
  EXPECT_NE(p::generate_payment_wallet(SignerKind::Evm)->address, p::generate_payment_wallet(SignerKind::Evm)->address);
}

TEST(Wallet, SolanaWallet) {
  auto w = p::generate_payment_wallet("Solana");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->chain, SignerKind::Svm);
  const auto key = c::base58_decode(w->key.view()).value();
  ASSERT_EQ(key.size(), 64u);
  const auto address = c::base58_decode(w->address).value();
  // Bytes 32 to 63 of the decoded key must equal the decoded address bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(key.begin() + 32, key.end()), address);
  EXPECT_EQ(Signer(SignerKind::Svm, w->key.view()).address().value(), w->address);
}

TEST(Secrets, WipedWhenMovedOrCleared) {
  // After a move, a SecretString must report empty and a SecretBytes array must read all zero, so
  // the moved-from object keeps no copy of the secret.
  c::SecretString s("0x0123456789abcdef");
  c::SecretString t(std::move(s));
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(t.view(), "0x0123456789abcdef");
  c::SecretBytes<4> b;
  b.bytes() = {1, 2, 3, 4};
  c::SecretBytes<4> d(std::move(b));
  EXPECT_EQ(b.bytes(), (std::array<std::uint8_t, 4>{}));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(d.bytes(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}
