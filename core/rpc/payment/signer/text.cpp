/*
 * Trims Unicode white space from both ends of UTF-8 text and exposes the quoted form used in
 * messages. Trimming decodes one character at a time with a strict UTF-8 decoder and stops at the
 * first invalid sequence on either side, so malformed bytes are kept rather than dropped.
 */
#include "core/rpc/payment/signer/text.hpp"

#include "core/text.hpp"

#include <cstdint>

namespace velmora::payment {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes one UTF-8 character at s[i]; returns its length (0 if invalid).
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c0 = b(i);
  std::size_t n;
  std::uint32_t min;
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  } else if ((c0 & 0xe0) == 0xc0) {
    n = 2, cp = c0 & 0x1f, min = 0x80;
  } else if ((c0 & 0xf0) == 0xe0) {
    n = 3, cp = c0 & 0x0f, min = 0x800;
  } else if ((c0 & 0xf8) == 0xf0) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Refuses overlong forms (bytes C0 80 give cp 0, below min 0x80), values past U+10FFFF and
  // surrogates.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::uint32_t cp = 0;
    std::size_t n = decode_at(text, start, cp);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    std::size_t k = end - 1;
    while (k > start && (static_cast<std::uint8_t>(text[k]) & 0xc0) == 0x80 && end - k < 4) --k;
    std::uint32_t cp = 0;
    std::size_t n = decode_at(text, k, cp);
    // Trimming stops unless one whole valid character ends exactly at end, so a stray continuation
    // byte ends the scan.
    if (n == 0 || k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string quoted_form(std::string_view text) { return debug_quote(text); }

}  // namespace velmora::payment
