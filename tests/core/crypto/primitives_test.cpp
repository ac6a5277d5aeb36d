/*
 * Checks the crypto helpers against fixed answers: Keccak-256 and SHA-2 digests, hex, Base58 and
 * Base64 codecs, compact-u16 and RLP encoding, u128 parsing and formatting, random nonces, and the
 * payment text helpers for trimming and quoting. Most expected values come from the vec tables.
 * testutil::hex and unhex convert between bytes and lowercase unprefixed hex, so every expected
 * string is written in that form. Each TEST stands alone and shares no state.
 */
#include <gtest/gtest.h>

#include "core/crypto/codec.hpp"
#include "core/crypto/hash.hpp"
#include "core/crypto/keccak.hpp"
#include "core/crypto/random.hpp"
#include "core/crypto/rlp.hpp"
#include "core/crypto/u128.hpp"
#include "core/rpc/payment/signer/text.hpp"
#include "payment_vectors.hpp"
#include "test_util.hpp"

namespace c = velmora::crypto;
using testutil::hex;
using testutil::unhex;

TEST(Keccak256, KnownAnswers) {
  EXPECT_EQ(hex(c::keccak256(std::string_view(""))),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  for (const auto& v : vec::kKeccak) EXPECT_EQ(hex(c::keccak256(unhex(v.input_hex))), v.digest_hex) << v.input_hex;
}

TEST(Keccak256, IncrementalEqualsOneShotAcrossBlockBoundaries) {
  // kKeccak[6] must stay the 1000-byte case. Splits 135, 136 and 137 fall around the 136-byte
  // Keccak-256 rate. Split 0 first feeds an empty span, and split 999 leaves a single byte for the
  // second update.
  const auto data = unhex(vec::kKeccak[6].input_hex);  // 1000 bytes
  for (std::size_t split : {0, 1, 135, 136, 137, 999}) {
    c::Keccak256 h;
    h.update(std::span(data).first(split));
    h.update(std::span(data).subspan(split));
    EXPECT_EQ(hex(h.finish()), vec::kKeccak[6].digest_hex) << split;
  }
}

TEST(Keccak256, IsNotSha3) {
  // SHA3-256("") differs: the padding byte is 0x06 there.
  EXPECT_NE(hex(c::keccak256(std::string_view(""))),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

TEST(Sha2, KnownAnswers) {
  EXPECT_EQ(hex(c::sha256(c::as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This overload hashes the concatenation of its pieces, so "a" + "" + "bc" must give the digest
  // of "abc". The empty piece must change nothing.
  EXPECT_EQ(hex(c::sha256({c::as_bytes("a"), c::as_bytes(""), c::as_bytes("bc")})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Only the first 32 hex characters, which are 16 of the 64 digest bytes, are checked.
  EXPECT_EQ(hex(c::sha512(c::as_bytes("abc"))).substr(0, 32), "ddaf35a193617abacc417349ae204131");
  // RFC 4231 test case 2
  EXPECT_EQ(hex(c::hmac_sha256(c::as_bytes("Jefe"), c::as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(c::hex_prefixed(unhex("00ff10")), "0x00ff10");
  EXPECT_EQ(hex(*c::hex_decode("ABcd09")), "abcd09");
  // The decoder fails as a whole on odd length, a 0x prefix, non-hex characters or whitespace, and
  // returns an empty optional.
  for (const char* bad : {"abc", "0x00", "zz", " 00", "0g"}) EXPECT_FALSE(c::hex_decode(bad).has_value()) << bad;
}

TEST(Base58, KnownAnswers) {
  for (const auto& v : vec::kBase58) {
    EXPECT_EQ(c::base58_encode(unhex(v.bytes_hex)), v.text);
    auto back = c::base58_decode(v.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(hex(*back), v.bytes_hex);
  }
  EXPECT_EQ(c::base58_encode({}), "");
  EXPECT_EQ(c::base58_decode("")->size(), 0u);
  // Each leading '1' stands for one zero byte, so "11" decodes to two zero bytes and not to an
  // empty result.
  EXPECT_EQ(hex(*c::base58_decode("11")), "0000");
  // '0', 'O', 'I' and 'l' lie outside the Base58 alphabet, as do space and '+'.
  for (const char* bad : {"0", "O", "I", "l", "abc def", "+"}) EXPECT_FALSE(c::base58_decode(bad).has_value()) << bad;
}

TEST(Base64, KnownAnswers) {
  for (const auto& v : vec::kBase64) {
    const auto bytes = unhex(v.bytes_hex);
    EXPECT_EQ(c::base64_std(bytes), v.std_text);
    EXPECT_EQ(c::base64_url_nopad(bytes), v.url_nopad_text);
    EXPECT_EQ(hex(c::base64_std_decode(v.std_text).value()), v.bytes_hex);
    EXPECT_EQ(hex(c::base64_url_nopad_decode(v.url_nopad_text).value()), v.bytes_hex);
  }
}

// "Zh" and "Zh==" carry non-zero bits below the last whole byte. "Zm9vY" has 5 symbols, and 5 mod
// 4 = 1 cannot form a byte.
TEST(Base64, StrictDecodingRejects) {
  // URL-safe without padding: no "=", no standard-only symbols, no dangling
  // symbol, no stray bits in the last symbol.
  for (const char* bad : {"Zg==", "Zg=", "+/8", "Z", "Zh", "Zm9=", "Zm9vY", "a b"})
    EXPECT_FALSE(c::base64_url_nopad_decode(bad).has_value()) << bad;
  // Standard: canonical padding only.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zg===", "=Zg=", "Z=g=", "-_8=", "Zm9v\n"})
    EXPECT_FALSE(c::base64_std_decode(bad).has_value()) << bad;
  // Bytes fb ff use both alphabet-specific symbols: '+' and '/' in the standard form, and '-' and
  // '_' in the URL form, where the '=' is also dropped.
  EXPECT_EQ(hex(c::base64_std_decode("+/8=").value()), "fbff");
  EXPECT_EQ(hex(c::base64_url_nopad_decode("-_8").value()), "fbff");
}

TEST(CompactU16, Encodings) {
  // Each byte carries 7 bits, low bits first, with 0x80 set while more follow. For example, 256
  // gives low bits 0 (0x80 with the flag) and then 256>>7 = 2, which is "8002". 0x4000 needs three
  // bytes, "808001".
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "00"}, {1, "01"}, {0x7f, "7f"}, {0x80, "8001"}, {256, "8002"}, {0x3fff, "ff7f"},
      {0x4000, "808001"}, {0xffff, "ffff03"}, {0x1'0005, "05"}};  // only the low 16 bits count
  for (auto [n, want] : cases) {
    c::Bytes out;
    c::write_compact_u16(out, n);
    EXPECT_EQ(hex(out), want) << n;
  }
}

TEST(Rlp, KnownAnswers) {
  for (const auto& v : vec::kRlpBytes) {
    c::Bytes out;
    c::rlp::append_bytes(out, unhex(v.bytes_hex));
    EXPECT_EQ(hex(out), v.encoded_hex) << v.bytes_hex;
  }
  for (const auto& v : vec::kRlpUint) {
    c::Bytes out;
    // u128_of turns the table's decimal text into the integer to encode.
    c::rlp::append_uint(out, testutil::u128_of(v.value));
    EXPECT_EQ(hex(out), v.encoded_hex) << v.value;
  }
  c::Bytes cat_dog;
  c::rlp::append_bytes(cat_dog, c::as_bytes("cat"));
  c::rlp::append_bytes(cat_dog, c::as_bytes("dog"));
  // rlp::list puts a list header in front of bytes that are already encoded, so cat and dog must
  // be appended in this order.
  EXPECT_EQ(hex(c::rlp::list(cat_dog)), vec::kRlpList[0].encoded_hex);
  c::Bytes zeros;
  // Each 0x00 item encodes as the single byte 00. The 60-byte payload is longer than 55, so the
  // list needs the long header form.
  for (int i = 0; i < 60; ++i) c::rlp::append_bytes(zeros, unhex("00"));
  EXPECT_EQ(hex(c::rlp::list(zeros)), vec::kRlpList[1].encoded_hex);
  c::Bytes inner, nested;
  // append_list with no items writes an empty list. nested becomes [] followed by [[]], and
  // wrapping it gives [[], [[]]].
  c::rlp::append_list(inner, {});
  c::rlp::append_list(nested, {});
  c::rlp::append_list(nested, inner);
  EXPECT_EQ(hex(c::rlp::list(nested)), vec::kRlpList[2].encoded_hex);
}

TEST(U128, ParseRules) {
  // This is 2^128 - 1. The first bad value below is one more than it, and the 39-nines value also
  // overflows.
  const std::string max = "340282366920938463463374607431768211455";
  EXPECT_EQ(c::format_u128(*c::parse_u128_decimal(max)), max);
  // One leading '+' and any number of leading zeros are accepted. Signs other than a single '+',
  // surrounding spaces, exponents, hex and fractions are all rejected.
  EXPECT_EQ(*c::parse_u128_decimal("+0012"), 12u);
  EXPECT_EQ(*c::parse_u128_decimal("0"), 0u);
  EXPECT_EQ(*c::parse_u128_decimal("000000000000000000000000000000000000000000000001"), 1u);
  for (const char* bad : {"", "+", "-1", "1e3", " 1", "1 ", "++1", "0x10", "1.0",
                          "340282366920938463463374607431768211456", "999999999999999999999999999999999999999"})
    EXPECT_FALSE(c::parse_u128_decimal(bad).has_value()) << bad;
  EXPECT_EQ(*c::parse_u64_decimal("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(c::parse_u64_decimal("18446744073709551616").has_value());
}

TEST(U128, FormatAndWords) {
  EXPECT_EQ(c::format_u128(0), "0");
  EXPECT_EQ(c::format_u128(10'000'000'000ULL), "10000000000");
  // Both helpers left-pad the big-endian value to a 32-byte word.
  EXPECT_EQ(hex(c::u128_word(c::kU128Max)), std::string(32, '0') + std::string(32, 'f'));
  EXPECT_EQ(hex(c::u64_word(0x0102)), std::string(60, '0') + "0102");
}

TEST(Random, NoncesAreFreshAndWellFormed) {
  // Fresh nonces are only compared for inequality, so a collision would count as a failure.
  EXPECT_NE(c::random_nonce(), c::random_nonce());
  const std::string memo = c::random_memo_nonce();
  ASSERT_EQ(memo.size(), 32u);
  EXPECT_EQ(memo.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(memo, c::random_memo_nonce());
}

TEST(Text, TrimUnicodeWhitespace) {
  using velmora::payment::trim_unicode_whitespace;
  EXPECT_EQ(trim_unicode_whitespace(" \t\nab c\r\n"), "ab c");
  // Trimming works on UTF-8 sequences at both ends, not only on ASCII: C2 A0, E3 80 80 and E2 80
  // A8 are all removed.
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, LS
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

TEST(Text, QuotedForm) {
  using velmora::payment::quoted_form;
  EXPECT_EQ(quoted_form("btc"), "\"btc\"");
  EXPECT_EQ(quoted_form(" evm"), "\" evm\"");
  // Double quote and backslash are escaped with a backslash.
  EXPECT_EQ(quoted_form("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The view is built with an explicit length so that the embedded NUL reaches quoted_form.
  EXPECT_EQ(quoted_form(std::string_view("\n\t\r\0", 4)), "\"\\n\\t\\r\\0\"");
  EXPECT_EQ(quoted_form("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quoted_form("caf\xC3\xA9 '"), "\"caf\xC3\xA9 '\"");
}
