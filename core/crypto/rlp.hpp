// Recursive Length Prefix encoding. Items are appended to a buffer; a list
// is made by encoding its items into a payload and wrapping it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/crypto/u128.hpp"

namespace velmora::crypto::rlp {

using Bytes = std::vector<std::uint8_t>;

// A byte string: a single byte below 0x80 as itself, otherwise a length
// prefix and the bytes.
void append_bytes(Bytes& out, std::span<const std::uint8_t> bytes);
// An unsigned integer as its minimal big-endian byte string (0 is 0x80).
void append_uint(Bytes& out, u128 value);
// A list whose items are already encoded, back to back, in `payload`.
void append_list(Bytes& out, std::span<const std::uint8_t> payload);
Bytes list(std::span<const std::uint8_t> payload);

}  // namespace velmora::crypto::rlp
