/*
 * Wraps libsodium for zeroing memory and drawing secure random bytes. Every random helper goes
 * through secure_random, which initialises the library first.
 */
#include "core/crypto/random.hpp"

#include <sodium.h>

#include <stdexcept>

#include "core/crypto/codec.hpp"
#include "core/crypto/secret.hpp"

namespace velmora::crypto {

void ensure_sodium() {
  // The function-local static runs sodium_init once, thread-safely; a failure is remembered and
  // rethrown on every later call.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

void wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

void secure_random(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::array<std::uint8_t, 32> random_nonce() {
  std::array<std::uint8_t, 32> out{};
  secure_random(out);
  return out;
}

std::string random_memo_nonce() {
  std::array<std::uint8_t, 16> raw{};
  secure_random(raw);
  return hex_lower(raw);
}

}  // namespace velmora::crypto
