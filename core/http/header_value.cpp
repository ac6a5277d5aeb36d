/*
 * Byte classifiers for header text. valid_header_value refuses control bytes other than tab
 * (0x00-0x1F and 0x7F) but passes 0x80 and up. token_char accepts letters, digits and fifteen
 * listed symbols.
 */
#include "core/http/header_value.hpp"

namespace velmora::http {

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace velmora::http
