/*
 * Implements Keccak-256 on the 1600-bit permutation over 25 64-bit lanes. Keccak256 collects input
 * in buf_ until a full 136-byte rate block is ready, then absorb_block XORs it into st_ and
 * permutes. finish pads the partial block, absorbs it and reads the first 32 bytes of the state.
 * It then resets st_ and len_, so the same object can hash another input; the free keccak256
 * functions wrap one update and one finish.
 */
#include "core/crypto/keccak.hpp"

#include <cstring>

#include "core/crypto/secret.hpp"

namespace velmora::crypto {
namespace {

constexpr std::size_t kRate = 136;  // 1088 bits: capacity 512 for a 256-bit digest

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14,
                          27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

// n must be 1 to 63 or one shift reaches 64; every offset used here lies in that range.
inline std::uint64_t rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

void keccak_f1600(std::uint64_t st[25]) {
  for (int round = 0; round < 24; ++round) {
    std::uint64_t bc[5];
    // Theta: parity of each of the five columns, mixed into every lane of the neighbouring
    // columns.
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      std::uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    // Rho and pi together: t carries the lane displaced from the previous position, starting with
    // lane 1, so each of the 24 lanes other than lane 0 is moved and rotated exactly once.
    std::uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      int j = kPi[i];
      std::uint64_t tmp = st[j];
      st[j] = rotl(t, kRho[i]);
      t = tmp;
    }
    // Chi works row by row; the row is copied first so every lane is updated from the original
    // values.
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    // Iota: only lane 0 takes the round constant.
    st[0] ^= kRoundConstants[round];
  }
}

void absorb_block(std::uint64_t st[25], const std::uint8_t* block) {
  // kRate / 8 gives 17 lanes; bytes are assembled little-endian, so block[i * 8] becomes the low
  // byte of lane i.
  for (std::size_t i = 0; i < kRate / 8; ++i) {
    std::uint64_t lane = 0;
    for (int b = 7; b >= 0; --b) lane = (lane << 8) | block[i * 8 + static_cast<std::size_t>(b)];
    st[i] ^= lane;
  }
  keccak_f1600(st);
}

}  // namespace

Keccak256::Keccak256() { std::memset(st_, 0, sizeof st_); }

Keccak256::~Keccak256() {
  wipe(st_, sizeof st_);
  wipe(buf_, sizeof buf_);
}

void Keccak256::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    // The buffer is absorbed only when exactly full, so a partial block always waits for finish,
    // and an update that ends on a block boundary leaves len_ at 0.
    std::size_t take = kRate - len_;
    if (take > n) take = n;
    std::memcpy(buf_ + len_, p, take);
    len_ += take;
    p += take;
    n -= take;
    if (len_ == kRate) {
      absorb_block(st_, buf_);
      len_ = 0;
    }
  }
}

void Keccak256::update(std::string_view text) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Hash32 Keccak256::finish() {
  // Padding zeroes the rest of the block, XORs 0x01 just after the data and 0x80 into the last
  // byte; when len_ is 135 both land in one byte, which becomes 0x81.
  std::memset(buf_ + len_, 0, kRate - len_);
  buf_[len_] ^= 0x01;
  buf_[kRate - 1] ^= 0x80;
  absorb_block(st_, buf_);
  Hash32 out;
  // The digest is read little-endian from the first four lanes.
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(st_[i / 8] >> (8 * (i % 8)));
  std::memset(st_, 0, sizeof st_);
  len_ = 0;
  return out;
}

Hash32 keccak256(std::span<const std::uint8_t> data) {
  Keccak256 h;
  h.update(data);
  return h.finish();
}

Hash32 keccak256(std::string_view text) {
  Keccak256 h;
  h.update(text);
  return h.finish();
}

}  // namespace velmora::crypto
