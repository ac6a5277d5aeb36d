// Text helpers shared by every area: lossy UTF-8 decoding and the quoted,
// escaped form in which messages show a value.
#include "core/text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

namespace velmora {

namespace {

// Decodes one code point of valid UTF-8 at s[i]; advances i.
std::uint32_t next_cp(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
  std::uint32_t c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if (c < 0xE0 && i + 1 < s.size()) {
    std::uint32_t cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return cp;
  }
  if (c < 0xF0 && i + 2 < s.size()) {
    std::uint32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return cp;
  }
  if (i + 3 < s.size()) {
    std::uint32_t cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) |
                       ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    i += 4;
    return cp;
  }
  i = s.size();
  return 0xFFFD;
}

// Characters shown as \u{..}: controls, combining marks, format characters
// and unassigned or private-use planes.
bool shown_escaped(std::uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c < 0x300) return c == 0xAD;
  if (c <= 0x36F) return true;                    // combining diacritical marks
  if (c >= 0x1AB0 && c <= 0x1AFF) return true;    // combining marks, extended
  if (c >= 0x1DC0 && c <= 0x1DFF) return true;    // combining marks, supplement
  if (c >= 0x200B && c <= 0x200F) return true;    // zero-width and direction marks
  if (c >= 0x2028 && c <= 0x202E) return true;    // separators and embeddings
  if (c >= 0x2060 && c <= 0x206F) return true;    // invisible operators
  if (c >= 0x20D0 && c <= 0x20FF) return true;    // combining marks for symbols
  if (c >= 0xD800 && c <= 0xF8FF) return true;    // surrogates, private use
  if (c >= 0xFE00 && c <= 0xFE0F) return true;    // variation selectors
  if (c >= 0xFE20 && c <= 0xFE2F) return true;    // combining half marks
  if (c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) return true;
  if (c >= 0xE0000) return true;                  // tags, selectors, private use
  return false;
}

}  // namespace

void append_debug_quoted_valid(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t c = next_cp(s, i);
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (shown_escaped(c)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, c, 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out.push_back('}');
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
}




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

// `bytes`, valid up to `i`, with every invalid sequence from there replaced.
std::string lossy_from(std::string_view bytes, std::size_t i) {
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.data(), i);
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
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::size_t i = first_invalid(bytes);
  if (i == bytes.size()) return std::string(bytes);
  return lossy_from(bytes, i);
}

std::string utf8_lossy(std::string&& bytes) {
  std::size_t i = first_invalid(bytes);
  if (i == bytes.size()) return std::move(bytes);
  return lossy_from(bytes, i);
}

namespace {
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

void append_debug_quoted(std::string& out, std::string_view text) {
  std::string valid = utf8_lossy(text);
  append_debug_quoted_valid(out, valid);
}

std::string debug_quote(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace velmora
