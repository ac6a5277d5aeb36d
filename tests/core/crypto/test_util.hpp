// Small helpers shared by the crypto tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/codec.hpp"
#include "core/crypto/u128.hpp"
#include "core/error.hpp"

namespace testutil {

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  auto b = velmora::crypto::hex_decode(hex);
  EXPECT_TRUE(b.has_value()) << "bad hex in test data";
  return b.value_or(std::vector<std::uint8_t>{});
}

template <class T>
std::string hex(const T& bytes) {
  return velmora::crypto::hex_lower(bytes);
}

inline velmora::crypto::u128 u128_of(std::string_view dec) {
  auto v = velmora::crypto::parse_u128_decimal(dec);
  EXPECT_TRUE(v.has_value());
  return v.value_or(0);
}

// The Config message of a failed result ("" with a test failure otherwise).
template <class T>
std::string config_error(const velmora::Result<T>& r) {
  if (r.ok()) {
    ADD_FAILURE() << "expected a Config error";
    return "";
  }
  EXPECT_EQ(r.error().which(), velmora::SdkError::Case::Config);
  return r.error().message();
}

}  // namespace testutil
