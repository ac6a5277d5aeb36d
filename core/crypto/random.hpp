// The operating system's secure random source (through libsodium).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace velmora::crypto {

// Initialises libsodium once; a failure is an unrecoverable internal error
// (std::runtime_error).
void ensure_sodium();

// Fills `out` from the operating system's cryptographically secure source.
void secure_random(std::span<std::uint8_t> out);

// 32 random bytes.
std::array<std::uint8_t, 32> random_nonce();
// 16 random bytes written as 32 lower-case hexadecimal digits.
std::string random_memo_nonce();

}  // namespace velmora::crypto
