// Text helpers shared by every area: lossy UTF-8 decoding and the quoted,
// escaped form in which messages show a value.
#include "core/text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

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

std::string utf8_lossy(std::string_view bytes) {
  const std::size_t n = bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  std::size_t i = 0;
  std::size_t copied = 0;  // bytes up to here are already in `out`
  bool replaced = false;
  while (i < n) {
    // ASCII runs, 8 bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Valid sequence length and the range of its second byte.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t good = 1;  // bytes of the longest valid prefix
    if (len) {
      if (i + 1 < n && p[i + 1] >= lo && p[i + 1] <= hi) {
        good = 2;
        while (good < len && i + good < n && p[i + good] >= 0x80 && p[i + good] <= 0xBF) ++good;
      }
    }
    if (len && good == len) {
      i += len;
      continue;
    }
    if (!replaced) {
      out.reserve(n + 16);
      replaced = true;
    }
    out.append(bytes.data() + copied, i - copied);
    out += "\xEF\xBF\xBD";
    i += good;
    copied = i;
  }
  if (!replaced) return std::string(bytes);
  out.append(bytes.data() + copied, n - copied);
  return out;
}


std::string utf8_lossy(std::string&& bytes) {
  std::string out = utf8_lossy(std::string_view(bytes));
  return out.size() == bytes.size() ? std::move(bytes) : out;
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
