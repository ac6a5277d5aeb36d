#include "core/crypto/edwards.hpp"

namespace velmora::crypto {
namespace {

// Field elements modulo p = 2^255 - 19 as four 64-bit limbs, little-endian.
// Values are kept below 2^256 and only made canonical when compared.
using Fe = std::array<std::uint64_t, 4>;
using u128 = unsigned __int128;

constexpr Fe kP = {0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x7fffffffffffffffULL};

bool geq(const Fe& a, const Fe& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

Fe sub_raw(const Fe& a, const Fe& b) {  // a - b, requires a >= b
  Fe r{};
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = u128(a[i]) - b[i] - borrow;
    r[i] = static_cast<std::uint64_t>(d);
    borrow = (d >> 64) != 0 ? 1 : 0;
  }
  return r;
}

Fe canonical(Fe a) {
  while (geq(a, kP)) a = sub_raw(a, kP);
  return a;
}

// Adds 38 * carry (2^256 = 38 mod p) until nothing carries out.
Fe fold(Fe r, std::uint64_t carry) {
  while (carry != 0) {
    u128 acc = u128(carry) * 38;
    carry = 0;
    for (int i = 0; i < 4; ++i) {
      acc += r[i];
      r[i] = static_cast<std::uint64_t>(acc);
      acc >>= 64;
    }
    carry = static_cast<std::uint64_t>(acc);
  }
  return r;
}

Fe add(const Fe& a, const Fe& b) {
  Fe r{};
  u128 acc = 0;
  for (int i = 0; i < 4; ++i) {
    acc += u128(a[i]) + b[i];
    r[i] = static_cast<std::uint64_t>(acc);
    acc >>= 64;
  }
  return fold(r, static_cast<std::uint64_t>(acc));
}

Fe sub(const Fe& a, const Fe& b) {  // a - b mod p
  Fe ca = canonical(a), cb = canonical(b);
  if (geq(ca, cb)) return sub_raw(ca, cb);
  return sub_raw(add(ca, kP), cb);  // ca + p < 2^256, no fold happens
}

Fe mul(const Fe& a, const Fe& b) {
  std::uint64_t t[8] = {};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      u128 cur = u128(a[i]) * b[j] + t[i + j] + carry;
      t[i + j] = static_cast<std::uint64_t>(cur);
      carry = cur >> 64;
    }
    t[i + 4] = static_cast<std::uint64_t>(carry);
  }
  // low + 38 * high
  Fe r{};
  u128 acc = 0;
  for (int i = 0; i < 4; ++i) {
    acc += u128(t[i]) + u128(t[i + 4]) * 38;
    r[i] = static_cast<std::uint64_t>(acc);
    acc >>= 64;
  }
  return fold(r, static_cast<std::uint64_t>(acc));
}

Fe pow(const Fe& base, const Fe& exponent) {
  Fe result = {1, 0, 0, 0};
  for (int bit = 255; bit >= 0; --bit) {
    result = mul(result, result);
    if ((exponent[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1) result = mul(result, base);
  }
  return result;
}

Fe from_u64(std::uint64_t v) { return {v, 0, 0, 0}; }

const Fe& curve_d() {
  // d = -121665 / 121666 mod p
  static const Fe d = [] {
    Fe p_minus_2 = sub_raw(kP, from_u64(2));
    Fe inv = pow(from_u64(121666), p_minus_2);
    return canonical(mul(sub(from_u64(0), from_u64(121665)), inv));
  }();
  return d;
}

}  // namespace

bool ed25519_point_decompresses(const std::array<std::uint8_t, 32>& encoded) {
  Fe y{};
  for (std::size_t i = 0; i < 32; ++i) y[i / 8] |= std::uint64_t(encoded[i]) << (8 * (i % 8));
  y[3] &= 0x7fffffffffffffffULL;  // the sign bit of x
  const Fe one = from_u64(1);
  Fe yy = mul(y, y);
  Fe u = sub(yy, one);
  Fe v = add(mul(curve_d(), yy), one);
  // u / v is a square exactly when u * v is (v is never zero: -1/d is not a
  // square). Euler's criterion: (uv)^((p-1)/2) is 1 for a non-zero square.
  Fe uv = canonical(mul(u, v));
  if (uv == Fe{0, 0, 0, 0}) return true;
  Fe half = sub_raw(kP, one);
  half = {(half[0] >> 1) | (half[1] << 63), (half[1] >> 1) | (half[2] << 63), (half[2] >> 1) | (half[3] << 63),
          half[3] >> 1};
  return canonical(pow(uv, half)) == one;
}

}  // namespace velmora::crypto
