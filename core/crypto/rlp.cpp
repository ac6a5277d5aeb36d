/*
 * Encodes RLP items by appending to a caller's buffer: byte strings and integers both go through
 * append_bytes, lists wrap a payload that is already encoded, and append_header writes the short
 * or long length prefix for both.
 */
#include "core/crypto/rlp.hpp"

namespace velmora::crypto::rlp {
namespace {

void append_header(Bytes& out, std::uint8_t short_base, std::size_t length) {
  // Lengths up to 55 fit in the prefix byte itself; for example, a 3-byte string gets 0x80 + 3 =
  // 0x83.
  if (length <= 55) {
    out.push_back(static_cast<std::uint8_t>(short_base + length));
    return;
  }
  std::uint8_t be[sizeof(std::size_t)];
  int n = 0;
  // A longer length is written big-endian after a prefix of base + 55 + its byte count; a 300-byte
  // string (0x012C) gets 0xB9 0x01 0x2C.
  for (std::size_t v = length; v != 0; v >>= 8) be[n++] = static_cast<std::uint8_t>(v & 0xff);
  out.push_back(static_cast<std::uint8_t>(short_base + 55 + n));
  while (n > 0) out.push_back(be[--n]);
}

}  // namespace

void append_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 1 && bytes[0] < 0x80) {
    out.push_back(bytes[0]);
    return;
  }
  append_header(out, 0x80, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_uint(Bytes& out, u128 value) {
  auto be = u128_be(value);
  std::size_t first = 0;
  while (first < be.size() && be[first] == 0) ++first;
  append_bytes(out, std::span<const std::uint8_t>(be.data() + first, be.size() - first));
}

void append_list(Bytes& out, std::span<const std::uint8_t> payload) {
  append_header(out, 0xc0, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes list(std::span<const std::uint8_t> payload) {
  Bytes out;
  // With a 64-bit size_t, 9 bytes cover the longest header: one prefix byte and up to eight length
  // bytes.
  out.reserve(payload.size() + 9);
  append_list(out, payload);
  return out;
}

}  // namespace velmora::crypto::rlp
