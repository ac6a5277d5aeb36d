/*
 * Text encodings for byte data: lower-case hex, base58 with leading zeros kept as '1', base64 in a
 * padded standard form and an unpadded URL-safe form, plus a 7-bit variable-length writer.
 * Encoders map groups of bits straight to alphabet positions. Decoders find each symbol by linear
 * search and return none for any symbol outside the alphabet. The base58 routines convert by
 * repeated long multiplication over a scratch digit buffer, and they wipe that buffer before
 * returning.
 */
#include "core/crypto/codec.hpp"

#include "core/crypto/secret.hpp"

namespace velmora::crypto {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A linear scan of up to 58 compares; -1 marks a character that is not in the alphabet, such as
// '0', 'O', 'I' or 'l'.
int b58_value(char c) {
  for (int i = 0; i < 58; ++i)
    if (kB58[i] == c) return i;
  return -1;
}

int b64_value(char c, const char* alphabet) {
  for (int i = 0; i < 64; ++i)
    if (alphabet[i] == c) return i;
  return -1;
}

// Each group of 3 bytes packs into 24 bits that are read as four 6-bit indexes. A 1-byte tail
// gives 2 symbols and a 2-byte tail gives 3; for example {0x4d} gives "TQ", or "TQ==" when padded.
std::string b64_encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Reserves the padded size, which is also an upper bound for the unpadded form.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded symbols; rejects a dangling symbol and non-zero unused bits.
std::optional<Bytes> b64_decode_symbols(std::string_view text, const char* alphabet) {
  // A length of 1 modulo 4 leaves a lone final symbol with only 6 bits, too few for a byte, so
  // such input can never be valid.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c, alphabet);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Once 8 or more bits are held, the top byte is emitted and acc keeps only the leftover bits,
    // so fewer than 8 remain pending.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // unused bits of the last symbol
  return out;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string hex_prefixed(std::span<const std::uint8_t> bytes) { return "0x" + hex_lower(bytes); }

// An odd length is refused before allocating, since hex_decode_into needs exactly two digits per
// output byte.
std::optional<Bytes> hex_decode(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  Bytes out(digits.size() / 2);
  if (!hex_decode_into(digits, out)) return std::nullopt;
  return out;
}

bool hex_decode_into(std::string_view digits, std::span<std::uint8_t> out) {
  if (digits.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(digits[2 * i]);
    int lo = hex_digit_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

// Each leading zero byte becomes one '1' and is left out of the conversion. The rest is read as
// one big-endian number and turned into base-58 digits. For example, {0x00, 0x3a} gives "1" for
// the zero, then 58 as the digits 1 and 0, which is "121".
std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.38
  std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    std::size_t j = 0;
    // Only the digits used so far, plus any remaining carry, are touched for each byte. The
    // capacity of 1.38 digits per byte keeps the walk from running past the front of the buffer.
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  std::size_t start = digits.size() - used;
  std::string out(zeros, '1');
  out.reserve(zeros + used);
  for (std::size_t i = start; i < digits.size(); ++i) out += kB58[digits[i]];
  wipe(digits);
  return out;
}

// Mirrors the encoder: each leading '1' becomes a zero byte, and the rest is accumulated in base
// 256 at no more than 0.733 bytes per symbol, so "121" gives {0x00, 0x3a}. An invalid symbol stops
// the loop but still reaches the wipe, since the buffer may already hold partial output.
std::optional<Bytes> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // log(58) / log(256) < 0.733
  std::vector<std::uint8_t> b256((text.size() - ones) * 733 / 1000 + 1, 0);
  std::size_t used = 0;
  bool ok = true;
  for (std::size_t i = ones; i < text.size(); ++i) {
    int v = b58_value(text[i]);
    if (v < 0) {
      ok = false;
      break;
    }
    std::uint32_t carry = static_cast<std::uint32_t>(v);
    std::size_t j = 0;
    for (auto it = b256.rbegin(); (carry != 0 || j < used) && it != b256.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  std::optional<Bytes> out;
  if (ok) {
    Bytes r(ones + used, 0);
    for (std::size_t i = 0; i < used; ++i) r[ones + i] = b256[b256.size() - used + i];
    out = std::move(r);
  }
  wipe(b256);
  return out;
}

std::string base64_std(std::span<const std::uint8_t> bytes) { return b64_encode(bytes, kB64Std, true); }

std::string base64_url_nopad(std::span<const std::uint8_t> bytes) { return b64_encode(bytes, kB64Url, false); }

std::optional<Bytes> base64_url_nopad_decode(std::string_view text) { return b64_decode_symbols(text, kB64Url); }

// Up to two '=' are counted from the end only, and an '=' second from last with none last is
// refused. The stripped text goes to the unpadded decoder, which rejects any '=' left inside, so
// "TQ==" becomes "TQ" and decodes to {0x4d}.
std::optional<Bytes> base64_std_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') {
    if (pad == 0) return std::nullopt;
    ++pad;
  }
  return b64_decode_symbols(text.substr(0, text.size() - pad), kB64Std);
}

// Writes the length in 7-bit groups, low group first, setting the high bit on every byte except
// the last. Only the low 16 bits are kept; for example, 300 gives 0xac then 0x02.
void write_compact_u16(Bytes& out, std::size_t length) {
  std::uint32_t v = static_cast<std::uint32_t>(length & 0xffff);
  for (;;) {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v == 0) {
      out.push_back(b);
      return;
    }
    out.push_back(b | 0x80);
  }
}

}  // namespace velmora::crypto
