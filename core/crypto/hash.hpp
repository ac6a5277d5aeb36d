// SHA-2 digests and HMAC through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace velmora::crypto {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
// SHA-256 of the concatenation of several chunks.
std::array<std::uint8_t, 32> sha256(std::initializer_list<std::span<const std::uint8_t>> chunks);
std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace velmora::crypto
