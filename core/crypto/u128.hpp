// Unsigned 128-bit amounts: decimal text in and out, and 32-byte ABI words.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::crypto {

using u128 = unsigned __int128;

inline constexpr u128 kU128Max = ~u128(0);

// One optional leading "+", then one or more ASCII digits and nothing else
// (leading zeros allowed, no white space, no "-"). Nothing for any other
// text or a value above 2^128 - 1. Overflow is checked digit by digit.
std::optional<u128> parse_u128_decimal(std::string_view text);
// The same rule for unsigned 64-bit values.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);
// Plain decimal digits, no sign, no leading zeros ("0" for zero).
std::string format_u128(u128 value);

// Big-endian 32-byte words: 16 (or 24) zero bytes, then the value.
std::array<std::uint8_t, 32> u128_word(u128 value);
std::array<std::uint8_t, 32> u64_word(std::uint64_t value);
// The 16 big-endian bytes of a value.
std::array<std::uint8_t, 16> u128_be(u128 value);

}  // namespace velmora::crypto
