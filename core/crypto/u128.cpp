/*
 * Parses and formats unsigned decimal amounts and lays them out as big-endian bytes. One parsing
 * template serves both the 128-bit and the 64-bit width, and the 32-byte words are built from
 * u128_be.
 */
#include "core/crypto/u128.hpp"

namespace velmora::crypto {
namespace {

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const T max = ~T(0);
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    // value * 10 + digit stays within max exactly when value <= (max - digit) / 10 with integer
    // division, so the test is made before multiplying; for u64, 1844674407370955161 followed by 5
    // passes, but followed by 6 it is rejected.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<u128> parse_u128_decimal(std::string_view text) { return parse_decimal<u128>(text); }

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) { return parse_decimal<std::uint64_t>(text); }

std::string format_u128(u128 value) {
  // 2^128 - 1 has 39 decimal digits, so 40 characters are enough; digits fill from the end
  // backwards, and the do-while emits "0" for zero.
  char buf[40];
  int pos = 40;
  do {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(buf + pos, buf + 40);
}

std::array<std::uint8_t, 16> u128_be(u128 value) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  return out;
}

std::array<std::uint8_t, 32> u128_word(u128 value) {
  std::array<std::uint8_t, 32> out{};
  auto be = u128_be(value);
  for (std::size_t i = 0; i < 16; ++i) out[16 + i] = be[i];
  return out;
}

// The value widens to u128, so the word holds 24 zero bytes before its 8 significant bytes.
std::array<std::uint8_t, 32> u64_word(std::uint64_t value) { return u128_word(value); }

}  // namespace velmora::crypto
