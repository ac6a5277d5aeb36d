// Keccak-256 as Ethereum uses it: the original Keccak padding (0x01 ... 0x80),
// which differs from the FIPS 202 SHA3-256 padding (0x06 ... 0x80).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::crypto {

using Hash32 = std::array<std::uint8_t, 32>;

// Incremental hasher, for inputs built from several chunks.
class Keccak256 {
 public:
  Keccak256();
  ~Keccak256();
  Keccak256(const Keccak256&) = delete;
  Keccak256& operator=(const Keccak256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view text);
  Hash32 finish();

 private:
  std::uint64_t st_[25];
  std::uint8_t buf_[136];
  std::size_t len_ = 0;
};

Hash32 keccak256(std::span<const std::uint8_t> data);
Hash32 keccak256(std::string_view text);

}  // namespace velmora::crypto
