// Text helpers shared by every area of the core.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Bytes to UTF-8 text: each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same, reusing the buffer when the bytes are already valid.
std::string utf8_lossy(std::string&& bytes);

// Value of a hexadecimal digit of either case, or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII letters compared without regard to case; every other byte as is.
bool ascii_iequals(std::string_view a, std::string_view b);
// `text` with its ASCII letters in lower case.
std::string ascii_lower(std::string_view text);

// `text` between double quotes as messages show a value: '"', '\\', tab, CR,
// LF and NUL by name; control, invisible and combining characters as
// \u{hex}; invalid UTF-8 as U+FFFD.
std::string debug_quote(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);
// The same for text already known to be valid UTF-8.
void append_debug_quoted_valid(std::string& out, std::string_view text);

}  // namespace velmora
