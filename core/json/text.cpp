/*
 * Formats a double as JSON number text by taking the shortest scientific digits from std::to_chars
 * and laying them out as plain decimal or as mantissa and exponent. The other two functions
 * forward to the debug-quoting and lossy UTF-8 helpers.
 */
#include "core/json/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/json/reader.hpp"
#include "core/text.hpp"

namespace velmora::json {

void append_f64_text(std::string& out, double v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int length = 0;
  // Collects the significant digits without the point, so "1.2345e+02" gives "12345" with length
  // 5.
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits[length++] = *p;
    ++p;
  }
  int e = 0;
  // Skips a '+' that from_chars does not accept; a '-' is parsed together with the digits.
  if (p < r.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, e);
  int kk = e + 1;  // 10^(kk-1) <= |v| < 10^kk
  // k is the count of trailing zeros to add, so 100 ("1e+02", kk 3) gets k 2 and becomes "100.0".
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

void append_debug_string(std::string& out, std::string_view s) { append_debug_quoted_valid(out, s); }

std::string to_text_lossy(std::string_view bytes) { return utf8_lossy(bytes); }

}  // namespace velmora::json
