// Internals shared by the URL sources; not for use outside core/url.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/url/url.hpp"

namespace velmora::url::detail {

struct Parser {
  static std::string& text(Url& u) { return u.s_; }
  static Layout& layout(Url& u) { return u.l_; }
  static const Layout& layout(const Url& u) { return u.l_; }
  // The basic URL parser: `input` against `base` (may be null).
  static bool parse(std::string_view input, const Url* base, Url& out, UrlErrorKind& err);
};

// A percent-encode set over bytes; every byte >= 0x80 is always in it.
using EncodeSet = std::array<bool, 256>;

constexpr EncodeSet make_set(const EncodeSet& base, std::string_view extra) {
  EncodeSet s = base;
  for (char c : extra) s[static_cast<unsigned char>(c)] = true;
  return s;
}
constexpr EncodeSet controls_set() {
  EncodeSet s{};
  for (int i = 0; i < 0x20; ++i) s[i] = true;
  for (int i = 0x7F; i < 0x100; ++i) s[i] = true;
  return s;
}

inline constexpr EncodeSet kControls = controls_set();
inline constexpr EncodeSet kFragment = make_set(kControls, " \"<>`");
inline constexpr EncodeSet kQuery = make_set(kControls, " \"#<>");
inline constexpr EncodeSet kSpecialQuery = make_set(kQuery, "'");
inline constexpr EncodeSet kPath = make_set(kQuery, "?^`{}");
inline constexpr EncodeSet kUserinfo = make_set(kPath, "/:;=@[\\]|");

inline constexpr char kHexUpper[] = "0123456789ABCDEF";

inline void percent_encode_into(std::string& out, std::string_view text, const EncodeSet& set) {
  for (char ch : text) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (set[b]) {
      out.push_back('%');
      out.push_back(kHexUpper[b >> 4]);
      out.push_back(kHexUpper[b & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

// Host parser of special URLs (domain through IDNA, IPv4, "[IPv6]").
// On success `out` receives the serialized host ("" only for an empty
// domain, which the callers reject) and `kind` its kind.
bool parse_host(std::string_view input, std::string& out, HostKind& kind, UrlErrorKind& err);
// Opaque-host parser of non-special URLs.
bool parse_opaque_host(std::string_view input, std::string& out, HostKind& kind,
                       UrlErrorKind& err);

}  // namespace velmora::url::detail
