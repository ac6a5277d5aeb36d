#include <cstdint>
#include <string>
#include <string_view>

#include "core/http/client.hpp"

namespace velmora::http {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; on
// failure `bad` receives the length of the maximal invalid subsequence.
std::size_t valid_seq(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& bad) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= n) {
      bad = k;
      return 0;
    }
    unsigned char b = s[i + k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

std::size_t first_invalid(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    std::size_t bad = 0;
    std::size_t len = valid_seq(s, n, i, bad);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

void lossy_tail(std::string& out, std::string_view bytes, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  while (i < n) {
    std::size_t bad = 0;
    std::size_t len = valid_seq(s, n, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::size_t i = first_invalid(bytes);
  if (i == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.data(), i);
  lossy_tail(out, bytes, i);
  return out;
}

std::string utf8_lossy(std::string&& bytes) {
  std::size_t i = first_invalid(bytes);
  if (i == bytes.size()) return std::move(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.data(), i);
  lossy_tail(out, bytes, i);
  return out;
}

std::string HttpResponse::text() const { return utf8_lossy(std::string_view(body)); }

const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return &v;
  }
  return nullptr;
}

}  // namespace velmora::http
