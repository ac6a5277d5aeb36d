/*
 * Copies the text in one scan. A quoted token that matches a credential key arms the next colon,
 * and that colon arms the next string, which comes out as "[redacted]". White space keeps the
 * state and any other byte resets it, so {"password": 5} stays as it is.
 */
#include "core/streams/mask.hpp"

namespace velmora::streams {

namespace {

// The key is compared as the raw quoted token, escapes included.
bool secret_key(std::string_view quoted) {
  static constexpr std::string_view kKeys[] = {"\"access_key\"", "\"secret_key\"", "\"sas_token\"",
                                               "\"password\"", "\"security_token\""};
  for (auto k : kKeys) {
    if (quoted == k) return true;
  }
  return false;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string mask_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  enum { Other, AfterKey, AfterColon } state = Other;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      // An unterminated string, or a backslash at the very end, runs the token to the end of the
      // text.
      const std::size_t end = j < n ? j + 1 : n;
      const std::string_view token = text.substr(i, end - i);
      if (state == AfterColon) {
        out += "\"[redacted]\"";
        state = Other;
      } else {
        out += token;
        state = secret_key(token) ? AfterKey : Other;
      }
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
    if (space(c)) continue;
    state = (c == ':' && state == AfterKey) ? AfterColon : Other;
  }
  return out;
}

}  // namespace velmora::streams
