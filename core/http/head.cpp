/*
 * Checks the lines of a response head against HTTP/1.1's rules. head_line strips the line end and
 * refuses control bytes. The bare line then goes to status_of or field_of. content_length
 * reconciles every Content-Length value already collected into one number, or marks the framing
 * invalid. No state is shared, and results borrow from their input, except field_of's name, which
 * is copied so it can be lower-cased.
 */
#include "core/http/head.hpp"
#include "core/http/header_value.hpp"

#include <limits>

namespace velmora::http::detail {

namespace {

bool control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool digit(char c) { return c >= '0' && c <= '9'; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::optional<std::string_view> head_line(std::string_view raw) {
  if (raw.empty() || raw.back() != '\n') return std::nullopt;
  raw.remove_suffix(1);
  // A bare LF passes as well as CRLF; only one CR is removed, so "a\r\r\n" keeps a CR and is
  // refused below.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  for (unsigned char c : raw) {
    if (control(c)) return std::nullopt;
  }
  return raw;
}

std::uint16_t status_of(std::string_view line, bool h2) {
  std::size_t at;
  if (starts_with(line, "HTTP/1.0 ") || starts_with(line, "HTTP/1.1 ")) {
    at = 9;
  } else if (h2 && starts_with(line, "HTTP/2 ")) {
    at = 7;
  } else {
    return 0;
  }
  // Exactly three digits, then the end or a space: "HTTP/1.1 20" and "HTTP/1.1 2000" both give 0.
  if (line.size() < at + 3 || !digit(line[at]) || !digit(line[at + 1]) || !digit(line[at + 2])) return 0;
  if (line.size() > at + 3 && line[at + 3] != ' ') return 0;
  // "HTTP/1.1 204 No Content": at is 9, digits 2, 0, 4, so s is 204.
  const unsigned s = static_cast<unsigned>(line[at] - '0') * 100 + static_cast<unsigned>(line[at + 1] - '0') * 10 +
                     static_cast<unsigned>(line[at + 2] - '0');
  if (s < 100) return 0;
  return static_cast<std::uint16_t>(s);
}

std::string_view blanks_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::pair<std::string, std::string_view>> field_of(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (!http::token_char(static_cast<unsigned char>(c))) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::pair<std::string, std::string_view>(std::move(name), blanks_trimmed(line.substr(colon + 1)));
}

Length content_length(const std::vector<std::pair<std::string, std::string>>& headers) {
  // The largest length libcurl frames a body by (a signed 64-bit count); a
  // larger one it would ignore, and read the body until the connection ends.
  constexpr std::string_view kMax = "9223372036854775807";
  Length out;
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::size_t i = 0;
    for (;;) {
      std::size_t end = value.find(',', i);
      if (end == std::string::npos) end = value.size();
      // Each comma-separated item is trimmed; an empty one, as in "5,,5", makes the whole result
      // invalid.
      std::string_view item = blanks_trimmed(std::string_view(value.data() + i, end - i));
      bool ok = !item.empty();
      for (char c : item) ok = ok && digit(c);
      // The same number however many leading zeros it has.
      while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
      // Once zeros are stripped ("0010" becomes "10"), an item longer than kMax, or as long and
      // greater, exceeds it, so n below cannot overflow.
      if (ok && (item.size() > kMax.size() || (item.size() == kMax.size() && item > kMax))) ok = false;
      if (!ok) {
        out.invalid = true;
        out.value.reset();
        return out;
      }
      std::uint64_t n = 0;
      for (char c : item) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      // Items and fields must all agree: "10, 10" gives 10, "10, 12" is invalid.
      if (out.value && *out.value != n) {
        out.invalid = true;
        out.value.reset();
        return out;
      }
      out.value = n;
      if (end == value.size()) break;
      i = end + 1;
    }
  }
  return out;
}

}  // namespace velmora::http::detail
