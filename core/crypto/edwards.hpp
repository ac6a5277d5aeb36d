// Whether 32 bytes are the compressed encoding of a point on the Ed25519
// curve, with the permissive rule of Solana's program-address derivation.
#pragma once

#include <array>
#include <cstdint>

namespace velmora::crypto {

// Reads y from the low 255 bits (little-endian; values >= p are reduced,
// the sign bit is ignored) and answers whether (y^2 - 1) / (d y^2 + 1) is a
// square modulo 2^255 - 19, that is, whether point decompression yields an
// x. Unlike libsodium's point validation, small-order points and
// non-canonical encodings count as on the curve.
bool ed25519_point_decompresses(const std::array<std::uint8_t, 32>& encoded);

}  // namespace velmora::crypto
