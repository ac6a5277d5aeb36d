/*
 * Computes SHA-256, SHA-512 and HMAC-SHA-256 through OpenSSL, turning any library failure into
 * std::runtime_error. Both sha256 overloads and sha512 go through one digest template, which feeds
 * each chunk in order into a fresh context, so the chunked sha256 equals the hash of the
 * concatenated chunks.
 */
#include "core/crypto/hash.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace velmora::crypto {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::initializer_list<std::span<const std::uint8_t>> chunks) {
  std::array<std::uint8_t, N> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // ok is chained with &&, so once a step fails every later OpenSSL call is skipped.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (auto p : chunks) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned int len = 0;
  // The length check confirms the chosen digest really yields N bytes.
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == N;
  // The context is freed before any throw, so a failure does not leak it.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("digest computation failed");
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) { return digest<32>(EVP_sha256(), {data}); }

std::array<std::uint8_t, 32> sha256(std::initializer_list<std::span<const std::uint8_t>> chunks) {
  return digest<32>(EVP_sha256(), chunks);
}

std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> data) { return digest<64>(EVP_sha512(), {data}); }

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  // HMAC takes the key length as an int, so longer keys are refused instead of being cut short by
  // the cast.
  if (key.size() > 0x7fffffff) throw std::length_error("HMAC key too long");
  unsigned int len = 0;
  static const std::uint8_t empty = 0;
  // An empty span may carry a null data pointer; pointing at a static byte instead gives the
  // library a valid address with length 0.
  const std::uint8_t* k = key.empty() ? &empty : key.data();
  const std::uint8_t* d = data.empty() ? &empty : data.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), d, data.size(), out.data(), &len) == nullptr || len != 32)
    throw std::runtime_error("HMAC computation failed");
  return out;
}

}  // namespace velmora::crypto
