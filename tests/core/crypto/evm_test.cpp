/*
 * Checks the secp256k1 side of the payment signer against fixed vectors: key texts and their parse
 * errors, address words, EIP-191 personal-sign digests and SIWE signatures, EIP-712
 * TransferWithAuthorization digests and signatures, and the order in which signing reports errors.
 * Independent checks recover the signer's address from each signature with libsecp256k1 and
 * confirm a low S and a 27 or 28 recovery byte. A shared SignerKey is shown to sign like a fresh
 * key and to keep failing on a malformed key.
 */
#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cctype>
#include <cstring>

#include "core/crypto/keccak.hpp"
#include "core/rpc/payment/signer/secp.hpp"
#include "core/rpc/payment/signer/signer.hpp"
#include "payment_vectors.hpp"
#include "test_util.hpp"

namespace c = velmora::crypto;
namespace p = velmora::payment;
using p::Signer;
using p::SignerKind;
using testutil::config_error;
using testutil::hex;
using testutil::unhex;

namespace {

// The first EVM vector serves as the default key and its expected address.
const std::string kKey = vec::kEvmKeys[0].key;
const std::string kAddress = vec::kEvmKeys[0].address;

// Recovers the EVM address from a 65-byte signature over a digest.
std::string recover_address(const p::Word& digest, const p::Sig65& sig) {
  const secp256k1_context* ctx = secp256k1_context_static;
  secp256k1_ecdsa_recoverable_signature rs;
  // The last byte is v = 27 + recovery id, so subtracting 27 gives 0 or 1; for example, v = 28
  // gives id 1.
  EXPECT_EQ(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, sig.data(), sig[64] - 27), 1);
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(ctx, &pub, &rs, digest.data()) != 1) return "";
  std::uint8_t ser[65];
  std::size_t len = 65;
  // The uncompressed form is a 0x04 byte followed by X and Y of 32 bytes each; the prefix is
  // skipped so evm_address gets the 64-byte X||Y.
  secp256k1_ec_pubkey_serialize(ctx, ser, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  std::array<std::uint8_t, 64> xy;
  std::memcpy(xy.data(), ser + 1, 64);
  return p::secp::evm_address(xy);
}

bool s_is_low(const p::Sig65& sig) {
  // n / 2 = 7fffffff ffffffff ffffffff ffffffff 5d576e73 57a4501d dfe92f46 681b20a0
  static const auto half = unhex("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
  // Bytes 32..63 hold S, and a big-endian memcmp against half the group order tests S <= n/2, the
  // low-S rule.
  return std::memcmp(sig.data() + 32, half.data(), 32) <= 0;
}

// Copies the first 65 bytes of the decoded hex, so the text must decode to at least 65 bytes.
p::Sig65 sig_of(const std::string& hex_text) {
  p::Sig65 s{};
  auto b = unhex(hex_text);
  std::memcpy(s.data(), b.data(), 65);
  return s;
}

}  // namespace

// Evm and Tempo signers derive the same address from one key.
TEST(SecpKey, AddressesAgreeWithEthAccount) {
  for (const auto& v : vec::kEvmKeys) {
    EXPECT_EQ(Signer(SignerKind::Evm, v.key).address().value(), v.address);
    EXPECT_EQ(Signer(SignerKind::Tempo, v.key).address().value(), v.address);
  }
}

TEST(SecpKey, EquivalentTexts) {
  const std::string digits = kKey.substr(2);
  std::string upper = digits;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The vector key's 0x prefix is dropped, and bare lowercase, bare uppercase and 0x-prefixed
  // uppercase digits all yield the same address.
  for (const std::string& text : {digits, upper, "0x" + upper})
    EXPECT_EQ(Signer(SignerKind::Evm, text).address().value(), kAddress) << text;
  // 31 bytes are left-padded: the same as the key with two leading zero digits.
  const std::string padded = vec::kEvmKeys[2].key;  // "0x00..."
  // Dropping the two leading zero digits leaves 62 digits, or 31 bytes, which are left-padded back
  // to the same 32-byte key.
  ASSERT_EQ(padded.substr(0, 4), "0x00");
  EXPECT_EQ(Signer(SignerKind::Evm, padded.substr(4)).address().value(), vec::kEvmKeys[2].address);
  EXPECT_EQ(Signer(SignerKind::Evm, "0x" + padded.substr(4)).address().value(), vec::kEvmKeys[2].address);
}

TEST(SecpKey, ParserMessages) {
  const std::string digits = kKey.substr(2);
  // The prefix is case-sensitive: 0X is not stripped, so it fails as hex, as do odd lengths,
  // spaces and non-hex digits. Valid hex of the wrong length, all zeros, empty text or the group
  // order itself fails as an invalid key instead.
  const std::pair<std::string, const char*> cases[] = {
      {"0X" + digits, "payment key is not valid hex"},
      {digits + "a", "payment key is not valid hex"},            // 65 digits
      {"0x" + digits.substr(1), "payment key is not valid hex"},  // odd with prefix
      {" " + digits.substr(1), "payment key is not valid hex"},   // no trimming
      {digits.substr(0, 62) + "zz", "payment key is not valid hex"},
      {digits.substr(0, 46), "payment key is not a valid secp256k1 key"},  // 23 bytes
      {digits + "00", "payment key is not a valid secp256k1 key"},         // 33 bytes
      {std::string(64, '0'), "payment key is not a valid secp256k1 key"},
      {"", "payment key is not a valid secp256k1 key"},
      {"0x", "payment key is not a valid secp256k1 key"},
      // the group order itself
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "payment key is not a valid secp256k1 key"},
  };
  // Each text fails the same way whether parsed directly or through a signer's address.
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(config_error(p::secp::signing_key(text)), want) << text;
    EXPECT_EQ(config_error(Signer(SignerKind::Evm, text).address()), want);
  }

}

TEST(AddressWord, Rules) {
  const std::string digits = "209693bc6afc0c5328ba36faf03c514ef312287c";
  // An address word is the 20 address bytes left-padded with 12 zero bytes, 24 zero digits, to 32
  // bytes.
  const std::string want = std::string(24, '0') + digits;
  EXPECT_EQ(hex(p::address_word("0x" + digits).value()), want);
  EXPECT_EQ(hex(p::address_word(digits).value()), want);
  EXPECT_EQ(hex(p::address_word("0x209693Bc6afc0C5328bA36FaF03C514EF312287C").value()), want);
  // Even-length hex of the wrong size reports its byte count (38 digits give 19). An odd length, a
  // 0X prefix or a non-hex digit reports the text as invalid instead.
  EXPECT_EQ(config_error(p::address_word(digits.substr(0, 38))), "address must be 20 bytes, got 19");
  EXPECT_EQ(config_error(p::address_word("0x")), "address must be 20 bytes, got 0");
  EXPECT_EQ(config_error(p::address_word(digits.substr(0, 39))), "invalid address: " + digits.substr(0, 39));
  EXPECT_EQ(config_error(p::address_word("0X" + digits)), "invalid address: 0X" + digits);
  EXPECT_EQ(config_error(p::address_word("0x" + digits.substr(0, 38) + "g1")), "invalid address: 0x" + digits.substr(0, 38) + "g1");
}

TEST(Eip191, DigestsAndSignaturesMatchEthAccount) {
  for (const auto& v : vec::kPersonalSign) {
    const auto msg = unhex(v.message_hex);
    const auto digest = p::secp::personal_sign_digest(msg);
    EXPECT_EQ(hex(digest), v.digest_hex);
    const std::string text(msg.begin(), msg.end());
    // Both secp256k1 kinds give the same 0x-prefixed SIWE signature for each vector.
    for (SignerKind kind : {SignerKind::Evm, SignerKind::Tempo}) {
      auto sig = Signer(kind, v.key).sign_siwe(text);
      ASSERT_TRUE(sig.ok());
      EXPECT_EQ(*sig, std::string("0x") + v.signature_hex);
    }
  }
}

TEST(Eip191, DigestPrefix) {
  // The string literal is split after \x19 so that the escape does not absorb the following 'E' as
  // a hex digit. The digest input is the 26-byte prefix, the message length in decimal text and
  // then the message, so an empty message adds '0' and 100 bytes add '100'.
  const std::string prefix("\x19" "Ethereum Signed Message:\n", 26);
  EXPECT_EQ(p::secp::personal_sign_digest({}), c::keccak256(prefix + "0"));
  const std::vector<std::uint8_t> hundred(100, 'a');
  EXPECT_EQ(p::secp::personal_sign_digest(hundred), c::keccak256(prefix + "100" + std::string(100, 'a')));
}

TEST(Eip191, SiweRefusesSvmBeforeParsingTheKey) {
  // An SVM signer is refused for SIWE before its key text is read, so 'not a key' never reaches a
  // parser, whereas an EVM signer fails on its bad key.
  EXPECT_EQ(config_error(Signer(SignerKind::Svm, "not a key").sign_siwe("m")),
            "SIWE signing is EVM-only; an SVM signer uses SIWS (ed25519)");
  EXPECT_EQ(config_error(Signer(SignerKind::Evm, "xyz1").sign_siwe("m")), "payment key is not valid hex");
}

// The domain and the authorisation of an eth-account vector.
template <class V>
p::Eip712Domain domain_of(const V& v) {
  return {v.name, v.version, v.chain_id, v.verifying_contract};
}

template <class V>
p::TransferWithAuthorization auth_of(const V& v) {
  p::TransferWithAuthorization auth;
  auth.from = v.from;
  auth.to = v.to;
  auth.value = testutil::u128_of(v.value);
  auth.validAfter = v.valid_after;
  auth.validBefore = v.valid_before;
  const auto nonce = unhex(v.nonce_hex);
  std::copy(nonce.begin(), nonce.end(), auth.nonce.begin());
  return auth;
}

TEST(Eip712, TransferWithAuthorizationMatchesEthAccount) {
  for (const auto& v : vec::kTransferAuth) {
    const p::Eip712Domain domain = domain_of(v);
    const p::TransferWithAuthorization auth = auth_of(v);

    // Each EIP-712 stage is checked: the domain separator and the struct hash combine into the
    // digest, which is compared with the vector before the full signature is.
    auto sep = p::secp::eip712_domain_separator(domain);
    auto sh = p::secp::transfer_with_authorization_hash(auth);
    ASSERT_TRUE(sep.ok() && sh.ok());
    EXPECT_EQ(hex(p::secp::eip712_digest(*sep, *sh)), v.digest_hex);

    auto sig = Signer(SignerKind::Evm, v.key).sign_eip712(domain, auth);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(hex(*sig), v.signature_hex);
    // The signer's case does not matter, only the key text.
    EXPECT_EQ(hex(Signer(SignerKind::Tempo, v.key).sign_eip712(domain, auth).value()), v.signature_hex);
  }
}

TEST(Eip712, ErrorOrder) {
  // bad_domain's verifying contract and auth.to are 38 digits, 19 bytes, while everything else is
  // 20 bytes.
  const p::Eip712Domain bad_domain{"USDC", "2", 1, "0x" + std::string(38, 'a')};
  const p::Eip712Domain domain{"USDC", "2", 1, "0x" + std::string(40, 'a')};
  p::TransferWithAuthorization auth;
  auth.from = "0x" + std::string(40, 'b');
  auth.to = "0x" + std::string(38, 'c');
  const Signer signer(SignerKind::Evm, kKey);
  // With both the domain and auth.to wrong, the domain's error is the one reported.
  EXPECT_EQ(config_error(signer.sign_eip712(bad_domain, auth)), "address must be 20 bytes, got 19");
  EXPECT_EQ(config_error(signer.sign_eip712(domain, auth)), "address must be 20 bytes, got 19");
  auth.from = "nope";
  // With from and to both wrong, from is reported, so from is checked before to.
  EXPECT_EQ(config_error(signer.sign_eip712(domain, auth)), "invalid address: nope");
  // The key comes first, and a Solana key text fails in the secp256k1 parser.
  EXPECT_EQ(config_error(Signer(SignerKind::Svm, vec::kEd25519[0].keypair_b58).sign_eip712(bad_domain, auth)),
            "payment key is not valid hex");
}

TEST(Secp, SignaturesAreDeterministicLowSAndRecoverable) {
  for (const auto& k : vec::kEvmKeys) {
    auto key = p::secp::signing_key(k.key);
    ASSERT_TRUE(key.ok());
    // Sixteen distinct digests per key are each signed twice, and the equal results show that
    // signing is deterministic.
    for (int i = 0; i < 16; ++i) {
      const p::Word digest = c::keccak256(std::string(k.key) + std::to_string(i));
      const auto sig = p::secp::sign_prehash_65(*key, digest);
      EXPECT_EQ(sig, p::secp::sign_prehash_65(*key, digest));
      EXPECT_TRUE(sig[64] == 27 || sig[64] == 28);
      EXPECT_TRUE(s_is_low(sig));
      EXPECT_EQ(recover_address(digest, sig), k.address);
    }
  }
  // The eth-account vectors recover too.
  for (const auto& v : vec::kTransferAuth) {
    p::Word digest{};
    auto d = unhex(v.digest_hex);
    std::copy(d.begin(), d.end(), digest.begin());
    // The vector signatures recover to each authorisation's from address, so the vectors agree
    // with the same recovery path.
    EXPECT_EQ(recover_address(digest, sig_of(v.signature_hex)), v.from);
  }
}

TEST(SignerKey, SharedKeySignsAsAFreshOneAndReportsABadKeyEveryTime) {
  const auto& v = vec::kTransferAuth[0];
  const p::Eip712Domain domain = domain_of(v);
  const p::TransferWithAuthorization auth = auth_of(v);

  // Signers of one configuration share the key derived on its first use.
  auto key = std::make_shared<const p::SignerKey>(v.key);
  // Evm, Tempo and then Evm again over one shared key must keep producing the vector signature and
  // the fresh key's address.
  for (SignerKind kind : {SignerKind::Evm, SignerKind::Tempo, SignerKind::Evm}) {
    const Signer s(kind, key);
    EXPECT_EQ(hex(s.sign_eip712(domain, auth).value()), v.signature_hex);
    EXPECT_EQ(s.address().value(), Signer(kind, v.key).address().value());
  }
  // Both readings of one key, each kept: the secp256k1 one and the Ed25519 one.
  auto sol = std::make_shared<const p::SignerKey>(vec::kEd25519[0].keypair_b58);
  EXPECT_EQ(Signer(SignerKind::Svm, sol).address().value(),
            Signer(SignerKind::Svm, vec::kEd25519[0].keypair_b58).address().value());
  // The same shared key read as secp256k1 fails, because a base58 keypair text is not hex.
  EXPECT_EQ(config_error(Signer(SignerKind::Evm, sol).address()), "payment key is not valid hex");

  // A malformed key fails every operation that needs it, not only the first.
  auto bad = std::make_shared<const p::SignerKey>("0x12");
  // 0x12 is valid hex but only one byte, so each round fails as an invalid key rather than as bad
  // hex.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(config_error(Signer(SignerKind::Evm, bad).sign_eip712(domain, auth)),
              "payment key is not a valid secp256k1 key");
    EXPECT_EQ(config_error(Signer(SignerKind::Evm, bad).address()), "payment key is not a valid secp256k1 key");
  }
}
