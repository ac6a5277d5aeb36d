// Text codecs: hexadecimal, base58 (Bitcoin alphabet), base64 (standard and
// URL-safe), and the compact-u16 length prefix of Solana messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace velmora::crypto {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- hexadecimal ----

using velmora::hex_digit_value;
// Lower-case hexadecimal, two digits a byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// "0x" followed by hex_lower(bytes).
std::string hex_prefixed(std::span<const std::uint8_t> bytes);
// Decodes an even number of hexadecimal digits of either case (no prefix,
// no white space); nothing for any other text.
std::optional<Bytes> hex_decode(std::string_view digits);
// Decodes exactly out.size() bytes from 2 * out.size() digits into `out`;
// false (and `out` unspecified) for anything else.
bool hex_decode_into(std::string_view digits, std::span<std::uint8_t> out);

// ---- base58, Bitcoin alphabet ----

std::string base58_encode(std::span<const std::uint8_t> bytes);
// Nothing when a character is outside the alphabet. Leading "1"s become
// leading zero bytes; the empty text decodes to no bytes. The scratch
// space is wiped, so the function may decode secrets.
std::optional<Bytes> base58_decode(std::string_view text);

// ---- base64 ----

// Standard alphabet with "=" padding.
std::string base64_std(std::span<const std::uint8_t> bytes);
// URL-safe alphabet ("-" and "_") without padding.
std::string base64_url_nopad(std::span<const std::uint8_t> bytes);
// Strict URL-safe decoding without padding: any "=" or character outside the
// alphabet, a length of 1 modulo 4, or non-zero unused bits in the last
// character gives nothing.
std::optional<Bytes> base64_url_nopad_decode(std::string_view text);
// Strict standard decoding with canonical "=" padding (length a multiple of
// 4, padding only at the end, unused bits zero).
std::optional<Bytes> base64_std_decode(std::string_view text);

// ---- compact-u16 ----

// Appends the low 16 bits of `length`, 7 bits a byte, least significant
// first, bit 7 set on every byte but the last (1 to 3 bytes).
void write_compact_u16(Bytes& out, std::size_t length);

}  // namespace velmora::crypto
