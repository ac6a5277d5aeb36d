// The basic URL parser of the WHATWG URL Standard, writing the serialization
// in one pass and recording component offsets as it goes.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/url/detail.hpp"

namespace velmora::url {
namespace detail {
namespace {

// Branching follows three scheme classes: file, the other special schemes, and everything else.
enum class SchemeType { File, SpecialNotFile, NotSpecial };

SchemeType scheme_type(std::string_view s) {
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp")
    return SchemeType::SpecialNotFile;
  if (s == "file") return SchemeType::File;
  return SchemeType::NotSpecial;
}
bool is_special(SchemeType t) { return t != SchemeType::NotSpecial; }

// Returns -1 for schemes without a default port, including file. The port parser uses dflt >= 0 to
// mean a special scheme other than file.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_slash(char c) { return c == '/' || c == '\\'; }
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// True for an ASCII letter followed by ':' or '|' and then the end, '/', '\\', '?' or '#'. So
// "c|/x" matches but "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|') &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && starts_with_windows_drive_letter(s);
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// The same test one character in, after a leading separator, as applied to path text such as
// "/C:/".
bool path_starts_with_windows_drive_letter(std::string_view s) {
  return !s.empty() && (s[0] == '/' || s[0] == '\\' || s[0] == '?' || s[0] == '#') &&
         starts_with_windows_drive_letter(s.substr(1));
}
// Input form of the check: the third code point, when present, must be a
// separator.
bool starts_with_windows_drive_letter_segment(std::string_view in) {
  if (in.size() < 2 || !is_alpha(in[0]) || (in[1] != ':' && in[1] != '|')) return false;
  return in.size() == 2 || in[2] == '/' || in[2] == '\\' || in[2] == '?' || in[2] == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_dot_part(std::string_view s, std::size_t& n) {
  if (starts_with(s, ".")) { n = 1; return true; }
  if (starts_with(s, "%2e") || starts_with(s, "%2E")) { n = 3; return true; }
  return false;
}
// Accepts any pair of "." and "%2e"/"%2E" that fills the whole segment, such as ".%2E", but not
// "...".
bool is_double_dot(std::string_view s) {
  std::size_t a = 0, b = 0;
  if (!is_dot_part(s, a)) return false;
  if (!is_dot_part(s.substr(a), b)) return false;
  return a + b == s.size();
}

}  // namespace

namespace {

// One parse run. s accumulates the serialization, base is the optional URL to resolve against, and
// out receives s together with the Layout of offsets into it on success.
struct Impl {
  std::string s;
  const Url* base = nullptr;
  Url* out = nullptr;
  // This is only the starting value; fail() and the host parsers overwrite it when they report a
  // failure.
  UrlErrorKind err = UrlErrorKind::EmptyHost;

  static constexpr std::uint32_t npos = Layout::npos;

  bool fail(UrlErrorKind k) {
    err = k;
    return false;
  }
  static std::uint32_t u32(std::size_t n) { return static_cast<std::uint32_t>(n); }

  // Moves s into the result. The size limit keeps every offset below 0xFFFFFFFF.
  bool finish(const Layout& l) {
    if (s.size() > 0xFFFFFFFEu) return fail(UrlErrorKind::Overflow);
    Parser::text(*out) = std::move(s);
    Parser::layout(*out) = l;
    return true;
  }

  // --- entry -------------------------------------------------------------
  bool parse_url(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    // Leading and trailing C0 controls and spaces are trimmed first. This limit keeps offsets into
    // the input within 32 bits.
    if (input.size() > 0xFFFFFFFEu) return fail(UrlErrorKind::Overflow);
    std::string stripped;
    // Tabs and newlines anywhere are removed. The copy is made only when one is present, and input
    // then views stripped, which lives until parsing ends.
    if (input.find_first_of("\t\n\r") != std::string_view::npos) {
      stripped.reserve(input.size());
      for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') stripped.push_back(c);
      }
      input = stripped;
    }
    // Reserves enough for the input plus the base's href, the usual upper size when resolving.
    s.reserve(input.size() + (base ? base->href().size() : 0) + 8);

    std::string_view rest;
    // A scheme followed by ':' makes the URL absolute. Otherwise the bytes parse_scheme wrote are
    // discarded and the input is resolved against base; for example, "#x" keeps all of base before
    // its fragment.
    if (parse_scheme(input, rest)) return parse_with_scheme(rest);
    s.clear();
    if (!base) return fail(UrlErrorKind::RelativeUrlWithoutBase);
    if (starts_with(input, "#")) return fragment_only(*base, input);
    // A base whose text after "scheme:" does not start with '/', as in "mailto:x", can only take a
    // fragment, and that case was handled just above.
    if (base->cannot_be_a_base()) return fail(UrlErrorKind::RelativeUrlWithCannotBeABaseBase);
    SchemeType t = scheme_type(base->scheme());
    if (t == SchemeType::File) return parse_file(input, t, base);
    return parse_relative(input, t, *base);
  }

  bool parse_scheme(std::string_view in, std::string_view& rest) {
    if (in.empty() || !is_alpha(in[0])) return false;
    for (std::size_t i = 0; i < in.size(); ++i) {
      char c = in[i];
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        s.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
      } else if (c == ':') {
        rest = in.substr(i + 1);
        return true;
      } else {
        break;
      }
    }
    s.clear();
    return false;
  }

  bool parse_with_scheme(std::string_view in) {
    // scheme_end is the scheme's length, which is also the offset of its ':'.
    const std::uint32_t scheme_end = u32(s.size());
    const SchemeType t = scheme_type(s);
    s.push_back(':');
    switch (t) {
      case SchemeType::File: {
        // A base counts for a file URL only when it is itself a file URL. s is cleared because
        // parse_file writes "file:" itself.
        const Url* base_file = (base && base->scheme() == "file") ? base : nullptr;
        s.clear();
        return parse_file(in, t, base_file);
      }
      case SchemeType::SpecialNotFile: {
        std::size_t n = 0;
        while (n < in.size() && is_slash(in[n])) ++n;
        if (base && n < 2 && base->scheme() == std::string_view(s).substr(0, scheme_end)) {
          s.clear();
          return parse_relative(in, t, *base);
        }
        return after_double_slash(in.substr(n), t, scheme_end);
      }
      case SchemeType::NotSpecial:
        break;
    }
    return parse_non_special(in, t, scheme_end);
  }

  bool parse_non_special(std::string_view in, SchemeType t, std::uint32_t scheme_end) {
    // A non-special scheme has an authority only after "//". Otherwise all host offsets collapse
    // to path_start, and the path is either hierarchical (after '/') or opaque.
    if (starts_with(in, "//")) return after_double_slash(in.substr(2), t, scheme_end);
    Layout l;
    l.scheme_end = scheme_end;
    const std::uint32_t path_start = u32(s.size());
    l.username_end = l.host_start = l.host_end = l.path_start = path_start;
    std::string_view rest;
    if (starts_with(in, "/")) {
      s.push_back('/');
      bool has_host = false;
      rest = parse_path(t, has_host, path_start, in.substr(1));
    } else {
      rest = parse_cannot_be_a_base_path(in);
    }
    return with_query_and_fragment(t, l, rest);
  }

  // --- file ----------------------------------------------------------------
  static std::string_view before_query(const Url& b) {
    // The base's href up to its query, or up to its fragment when it has no query. It is used when
    // a reference keeps the base's path.
    const Layout& bl = Parser::layout(b);
    std::uint32_t end = bl.query_start != npos ? bl.query_start : bl.fragment_start;
    return end == npos ? std::string_view(b.href()) : std::string_view(b.href()).substr(0, end);
  }
  static std::string_view before_fragment(const Url& b) {
    // The base's href up to its fragment, keeping any query.
    const Layout& bl = Parser::layout(b);
    return bl.fragment_start == npos ? std::string_view(b.href())
                                     : std::string_view(b.href()).substr(0, bl.fragment_start);
  }

  // Reads the host up to the first '/', '\\', '?' or '#'. A lone drive letter such as "C:" is not
  // a host; it stays in rest as the first path segment. A "localhost" domain is dropped, leaving
  // an empty host.
  bool parse_file_host(std::string_view in, bool& has_host, HostKind& kind, std::string_view& rest) {
    std::size_t i = 0;
    while (i < in.size() && in[i] != '/' && in[i] != '\\' && in[i] != '?' && in[i] != '#') ++i;
    std::string_view host_str = in.substr(0, i);
    rest = in.substr(i);
    if (is_windows_drive_letter(host_str)) {
      host_str = {};
      rest = in;
    }
    has_host = false;
    kind = HostKind::None;
    if (host_str.empty()) return true;
    std::string h;
    HostKind k;
    if (!parse_host(host_str, h, k, err)) return false;
    if (k == HostKind::Domain && h == "localhost") return true;
    s += h;
    has_host = true;
    kind = k;
    return true;
  }

  bool file_without_host(std::string_view in, SchemeType) {
    s = "file:///";
    bool has_host = false;
    std::string_view rest = parse_path(SchemeType::File, has_host, 7, in);
    Layout l;
    l.scheme_end = 4;
    l.username_end = l.host_start = l.host_end = l.path_start = 7;
    return query_fragment_finish(SchemeType::File, l, rest);
  }

  // Dispatches on the first code point. "//" starts a host; a single slash starts an absolute path
  // that may inherit the base's drive letter or host. Anything else is a query, a fragment, a
  // drive-letter path or a path relative to the base.
  bool parse_file(std::string_view in, SchemeType t, const Url* base_file) {
    const char first = in.empty() ? '\0' : in[0];
    const bool has_first = !in.empty();
    if (has_first && is_slash(first)) {
      std::string_view after_first = in.substr(1);
      if (!after_first.empty() && is_slash(after_first[0])) {
        s = "file://";
        const std::uint32_t host_start = 7;
        bool has_host;
        HostKind kind;
        std::string_view rest;
        if (!parse_file_host(after_first.substr(1), has_host, kind, rest)) return false;
        const std::uint32_t host_end = u32(s.size());
        bool hh = has_host;
        // With a host, parse_path_start adds the '/' that follows it. Without one, the '/' is
        // written here and the path starts at the host offset.
        if (has_host) {
          rest = parse_path_start(SchemeType::File, hh, rest);
        } else {
          std::size_t ps = s.size();
          s.push_back('/');
          rest = parse_path(SchemeType::File, hh, ps, rest);
        }
        Layout l;
        l.scheme_end = 4;
        l.username_end = l.host_start = host_start;
        l.host_end = l.path_start = host_end;
        l.host = kind;
        return query_fragment_finish(t, l, rest);
      }
      s = "file://";
      std::uint32_t host_end = 7;
      HostKind kind = HostKind::None;
      if (!starts_with_windows_drive_letter_segment(after_first) && base_file) {
        std::string_view bpath = base_file->path();
        std::string_view first_segment = bpath.empty() ? bpath : bpath.substr(1);
        first_segment = first_segment.substr(0, first_segment.find('/'));
        if (is_normalized_windows_drive_letter(first_segment)) {
          s.push_back('/');
          s += first_segment;
        } else if (base_file->host_kind() != HostKind::None) {
          s += base_file->host();
          host_end = u32(s.size());
          kind = base_file->host_kind();
        }
      }
      bool hh = false;
      // host_end stays 7 unless a base host was copied, so a copied drive letter counts as path
      // text.
      std::string_view rest = parse_path(SchemeType::File, hh, host_end, in);
      Layout l;
      l.scheme_end = 4;
      l.username_end = l.host_start = 7;
      l.host_end = l.path_start = host_end;
      l.host = kind;
      return query_fragment_finish(t, l, rest);
    }
    if (!base_file) return file_without_host(in, t);
    const Url& b = *base_file;
    const Layout& bl = Parser::layout(b);
    // Empty input yields the base without its fragment. A leading '?' keeps the base up to its
    // query and replaces both query and fragment.
    if (!has_first) {
      s = before_fragment(b);
      Layout l = bl;
      l.fragment_start = npos;
      return finish(l);
    }
    if (first == '?') {
      s = before_query(b);
      Layout l = bl;
      return query_fragment_finish(t, l, in);
    }
    if (first == '#') return fragment_only(b, in);
    // A drive letter at the start of a relative reference discards the base entirely.
    if (starts_with_windows_drive_letter_segment(in)) return file_without_host(in, t);
    // Otherwise the base's last segment is removed and the reference is appended. The base's
    // Layout is reused because everything before the path is unchanged.
    s = before_query(b);
    shorten_path(SchemeType::File, bl.path_start);
    bool hh = true;
    std::string_view rest = parse_path(SchemeType::File, hh, bl.path_start, in);
    return with_query_and_fragment(SchemeType::File, bl, rest);
  }

  // --- relative ------------------------------------------------------------
  bool parse_relative(std::string_view in, SchemeType t, const Url& b) {
    // Resolves a reference against a base that is not a file URL. Empty input, '?' and '#' keep
    // ever larger parts of the base.
    const Layout& bl = Parser::layout(b);
    if (in.empty()) {
      s = before_fragment(b);
      Layout l = bl;
      l.fragment_start = npos;
      return finish(l);
    }
    const char first = in[0];
    if (first == '?') {
      s = before_query(b);
      return query_fragment_finish(t, bl, in);
    }
    if (first == '#') return fragment_only(b, in);
    bool hh = true;
    if (is_slash(first)) {
      std::size_t n = 0;
      while (n < in.size() && is_slash(in[n])) ++n;
      // Two or more slashes or backslashes keep only the base's scheme and parse a new authority.
      // A single one keeps the base's scheme and authority and replaces the path.
      if (n >= 2) {
        s.assign(b.href(), 0, bl.scheme_end + 1);
        if (starts_with(in, "//")) return after_double_slash(in.substr(2), t, bl.scheme_end);
        return after_double_slash(in.substr(n), t, bl.scheme_end);
      }
      s.assign(b.href(), 0, bl.path_start);
      s.push_back('/');
      std::string_view rest = parse_path(t, hh, bl.path_start, in.substr(1));
      return with_query_and_fragment(t, bl, rest);
    }
    s = before_query(b);
    pop_path(t, bl.path_start);
    // If nothing of the base path remains, a '/' is written back before appending.
    if (s.size() == bl.path_start && (is_special(scheme_type(b.scheme())) || !in.empty()))
      s.push_back('/');
    std::string_view rest = first == '/' ? parse_path(t, hh, bl.path_start, in.substr(1))
                                         : parse_path(t, hh, bl.path_start, in);
    return with_query_and_fragment(t, bl, rest);
  }

  // --- authority -----------------------------------------------------------
  bool after_double_slash(std::string_view in, SchemeType t, std::uint32_t scheme_end) {
    // Writes "//", then userinfo, host and port, then the path.
    s += "//";
    const std::size_t before_authority = s.size();
    Layout l;
    l.scheme_end = scheme_end;
    std::string_view rest;
    if (!parse_userinfo(in, t, l.username_end, rest)) return false;
    const bool has_authority = before_authority != s.size();
    l.host_start = u32(s.size());
    if (!parse_host_and_port(rest, scheme_end, t, l, rest)) return false;
    if (l.host == HostKind::None && has_authority) return fail(UrlErrorKind::EmptyHost);
    l.path_start = u32(s.size());
    bool hh = true;
    rest = parse_path_start(t, hh, rest);
    return with_query_and_fragment(t, l, rest);
  }

  // Uses the last '@' before the first '/', '?' or '#', or '\\' in special schemes, so "a@b@host"
  // has userinfo "a@b". Each byte is percent-encoded on its own with kUserinfo. The first ':'
  // splits username from password; any later ':' belongs to the password.
  bool parse_userinfo(std::string_view in, SchemeType t, std::uint32_t& username_end,
                      std::string_view& rest) {
    std::size_t last_at = std::string_view::npos;
    for (std::size_t i = 0; i < in.size(); ++i) {
      char c = in[i];
      if (c == '@') {
        last_at = i;
      } else if (c == '/' || c == '?' || c == '#' || (c == '\\' && is_special(t))) {
        break;
      }
    }
    if (last_at == std::string_view::npos) {
      username_end = u32(s.size());
      rest = in;
      return true;
    }
    rest = in.substr(last_at + 1);
    // An '@' at the very start means empty credentials. It fails when only a path, query or
    // fragment follows, as in "@/x".
    if (last_at == 0) {
      if (!rest.empty()) {
        char c = rest[0];
        if (c == '/' || c == '?' || c == '#' || (is_special(t) && c == '\\'))
          return fail(UrlErrorKind::EmptyHost);
      }
      username_end = u32(s.size());
      return true;
    }
    std::string_view info = in.substr(0, last_at);
    bool has_username = false, has_password = false, colon_seen = false;
    std::uint32_t uend = 0;
    for (std::size_t j = 0; j < info.size(); ++j) {
      char c = info[j];
      if (c == ':' && !colon_seen) {
        colon_seen = true;
        uend = u32(s.size());
        // A ':' that ends the userinfo adds neither a ':' nor a password, so "user:@h" serializes
        // as "user@h".
        if (j + 1 < info.size()) {
          s.push_back(':');
          has_password = true;
        }
      } else {
        if (!has_password) has_username = true;
        percent_encode_into(s, info.substr(j, 1), kUserinfo);
      }
    }
    // username_end marks where the username stops. No '@' is written when both parts are empty, so
    // ":@h" keeps only "h".
    username_end = colon_seen ? uend : u32(s.size());
    if (has_username || has_password) s.push_back('@');
    return true;
  }

  // The host ends at a ':' outside brackets, which keeps IPv6 colons, or at a path, query or
  // fragment delimiter.
  bool parse_host_and_port(std::string_view in, std::uint32_t scheme_end, SchemeType t,
                           Layout& l, std::string_view& rest) {
    std::size_t i = 0;
    bool inside_brackets = false;
    for (; i < in.size(); ++i) {
      char c = in[i];
      if (c == ':' && !inside_brackets) break;
      if (c == '\\' && is_special(t)) break;
      if (c == '/' || c == '?' || c == '#') break;
      if (c == '[') inside_brackets = true;
      if (c == ']') inside_brackets = false;
    }
    std::string_view host_str = in.substr(0, i);
    rest = in.substr(i);
    // Special non-file schemes need a non-empty host. File hosts never reach this function;
    // parse_file_host handles them.
    if (t == SchemeType::SpecialNotFile && host_str.empty()) return fail(UrlErrorKind::EmptyHost);
    HostKind kind = HostKind::None;
    bool ok = is_special(t) ? parse_host(host_str, s, kind, err)
                            : parse_opaque_host(host_str, s, kind, err);
    if (!ok) return false;
    l.host_end = u32(s.size());
    l.host = kind;
    // An empty host may not carry a port, and special schemes must have a host.
    if (kind == HostKind::None) {
      if (starts_with(rest, ":")) return fail(UrlErrorKind::EmptyHost);
      if (is_special(t)) return fail(UrlErrorKind::EmptyHost);
    }
    if (starts_with(rest, ":")) {
      const int dflt = default_port(std::string_view(s).substr(0, scheme_end));
      std::uint32_t port = 0;
      bool any_digit = false;
      std::size_t k = 1;
      for (; k < rest.size(); ++k) {
        char c = rest[k];
        if (is_digit(c)) {
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          if (port > 65535) return fail(UrlErrorKind::InvalidPort);
          any_digit = true;
        } else if (c != '/' && c != '?' && c != '#' && !(c == '\\' && dflt >= 0)) {
          return fail(UrlErrorKind::InvalidPort);
        } else {
          break;
        }
      }
      rest = rest.substr(k);
      if (any_digit && static_cast<int>(port) != dflt) {
        l.has_port = true;
        l.port = static_cast<std::uint16_t>(port);
        s.push_back(':');
        s += std::to_string(port);
      }
    }
    return true;
  }

  // --- path ----------------------------------------------------------------
  std::string_view parse_path_start(SchemeType t, bool& has_host, std::string_view in) {
    // For special schemes the path always starts with '/', and one leading slash or backslash of
    // the input is used up as that '/'. For non-special schemes, a query or fragment right away
    // means an empty path.
    const std::size_t path_start = s.size();
    if (is_special(t)) {
      if (s.empty() || s.back() != '/') {
        s.push_back('/');
        if (!in.empty() && is_slash(in[0])) return parse_path(t, has_host, path_start, in.substr(1));
      }
      return parse_path(t, has_host, path_start, in);
    }
    if (!in.empty() && (in[0] == '?' || in[0] == '#')) return in;
    if (!in.empty() && in[0] != '/') s.push_back('/');
    return parse_path(t, has_host, path_start, in);
  }

  // Handles one segment per loop. The raw input is percent-encoded with kPath into s, then the
  // written segment is checked for dot segments and, in file URLs, for drive letters. Returns the
  // input from the first '?' or '#'.
  std::string_view parse_path(SchemeType t, bool& has_host, std::size_t path_start,
                              std::string_view in) {
    const bool special = is_special(t);
    const bool file = t == SchemeType::File;
    std::size_t i = 0;
    while (true) {
      std::size_t segment_start = s.size();
      bool ends_with_slash = false;
      std::size_t pending = i;
      // flush encodes the raw bytes since pending, so each byte is encoded once even when a '/' is
      // inserted partway through a segment.
      auto flush = [&](std::size_t upto) {
        percent_encode_into(s, in.substr(pending, upto - pending), kPath);
      };
      while (true) {
        if (i == in.size()) {
          flush(i);
          break;
        }
        const char c = in[i];
        if (c == '/' || (c == '\\' && special)) {
          flush(i);
          s.push_back('/');
          ends_with_slash = true;
          ++i;
          break;
        }
        if (c == '?' || c == '#') {
          flush(i);
          break;
        }
        // In file URLs, when the path text after its first '/' is exactly a normalized drive
        // letter, a '/' is written after it before continuing, and the segment start moves past
        // that slash.
        if (file && s.size() > path_start &&
            is_normalized_windows_drive_letter(std::string_view(s).substr(path_start + 1))) {
          flush(i);
          pending = i;
          s.push_back('/');
          ++segment_start;
        }
        ++i;
      }
      // The segment is the encoded text written since segment_start, without the slash just added.
      std::string_view segment = std::string_view(s).substr(
          segment_start, s.size() - segment_start - (ends_with_slash ? 1 : 0));
      // ".." removes itself, the slash before it when allowed, and the previous segment, and keeps
      // a trailing slash when one followed. So "/a/b/../c" gives "/a/c".
      if (is_double_dot(segment)) {
        s.resize(segment_start);
        if (!s.empty() && s.back() == '/' && last_slash_can_be_removed(path_start)) s.pop_back();
        shorten_path(t, path_start);
        if (ends_with_slash && (s.empty() || s.back() != '/')) s.push_back('/');
      } else if (is_single_dot(segment)) {
        // "." removes itself but leaves a '/', so "/a/./b" gives "/a/b".
        s.resize(segment_start);
        if (s.empty() || s.back() != '/') s.push_back('/');
      } else if (file && segment_start == path_start + 1 && is_windows_drive_letter(segment)) {
        // A first segment such as "C|" in a file URL is rewritten as "C:".
        const char letter = segment[0];
        s.resize(segment_start);
        s.push_back(letter);
        s.push_back(':');
        if (ends_with_slash) s.push_back('/');
        if (has_host) has_host = false;
      }
      if (!ends_with_slash) break;
    }
    // In file URLs any run of leading slashes in the path is reduced to one: "//x" becomes "/x"
    // and "///" becomes "/".
    if (file) {
      std::string path = s.substr(path_start);
      s.resize(path_start);
      s.push_back('/');
      std::size_t k = path.find_first_not_of('/');
      if (k != std::string::npos) s.append(path, k, std::string::npos);
    }
    return in.substr(i);
  }

  // Returns false for the path's first slash, when no earlier slash exists, or when the text from
  // that earlier slash starts with a drive letter, so "/C:/" keeps its slash.
  bool last_slash_can_be_removed(std::size_t path_start) const {
    const std::size_t last_slash = s.size() - 1;
    if (last_slash <= path_start) return false;
    std::size_t slash = std::string_view(s).substr(path_start, last_slash - path_start).rfind('/');
    if (slash == std::string_view::npos) return false;
    return !path_starts_with_windows_drive_letter(std::string_view(s).substr(path_start + slash));
  }

  // Removes the last segment through pop_path, except when the path is empty or, in file URLs, the
  // text from path_start is a normalized drive letter.
  void shorten_path(SchemeType t, std::size_t path_start) {
    if (s.size() == path_start) return;
    if (t == SchemeType::File &&
        is_normalized_windows_drive_letter(std::string_view(s).substr(path_start)))
      return;
    pop_path(t, path_start);
  }

  // Cuts s just after the last '/' at or after path_start, so "/a/b" becomes "/a/". In file URLs a
  // normalized drive letter segment is kept.
  void pop_path(SchemeType t, std::size_t path_start) {
    if (s.size() <= path_start) return;
    std::size_t pos = std::string_view(s).substr(path_start).rfind('/');
    if (pos == std::string_view::npos) return;
    std::size_t segment_start = path_start + pos + 1;
    if (!(t == SchemeType::File &&
          is_normalized_windows_drive_letter(std::string_view(s).substr(segment_start))))
      s.resize(segment_start);
  }

  // For an opaque path, everything up to '?' or '#' goes through percent_encode_into with
  // kControls, with no segment handling.
  std::string_view parse_cannot_be_a_base_path(std::string_view in) {
    std::size_t k = in.find_first_of("?#");
    if (k == std::string_view::npos) k = in.size();
    percent_encode_into(s, in.substr(0, k), kControls);
    return in.substr(k);
  }

  // --- query and fragment -----------------------------------------------------
  bool with_query_and_fragment(SchemeType t, Layout l, std::string_view rest) {
    const std::size_t scheme_end = l.scheme_end;
    std::size_t path_start = l.path_start;
    // path_start == scheme_end + 1 means no authority was written.
    if (path_start == scheme_end + 1) {
      // A path that would begin with "//" without a host gets "/." in front,
      // so that it does not read back as an authority.
      if (starts_with(std::string_view(s).substr(path_start), "//")) {
        s.insert(path_start, "/.");
        path_start += 2;
      }
    } else if (path_start == scheme_end + 3 &&
               std::string_view(s).substr(scheme_end, 3) == ":/.") {
      // A "/." copied from a base is removed when the new path no longer starts with "//", and
      // path_start moves back by two.
      if (!(path_start + 1 < s.size() && s[path_start + 1] == '/')) {
        s.replace(scheme_end, 3, ":");
        path_start -= 2;
      }
    }
    l.path_start = u32(path_start);
    return query_fragment_finish(t, l, rest);
  }

  // Always recomputes query_start and fragment_start, so a Layout copied from the base gets
  // offsets that match the new text. The query uses kSpecialQuery or kQuery depending on the
  // scheme, and the fragment uses kFragment.
  bool query_fragment_finish(SchemeType t, Layout l, std::string_view rest) {
    l.query_start = npos;
    l.fragment_start = npos;
    if (!rest.empty() && rest[0] == '?') {
      l.query_start = u32(s.size());
      s.push_back('?');
      rest.remove_prefix(1);
      std::size_t hash = rest.find('#');
      std::string_view q = rest.substr(0, hash);
      percent_encode_into(s, q, is_special(t) ? kSpecialQuery : kQuery);
      rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
      if (hash == std::string_view::npos) return finish(l);
    }
    if (!rest.empty() && rest[0] == '#') {
      l.fragment_start = u32(s.size());
      s.push_back('#');
      percent_encode_into(s, rest.substr(1), kFragment);
    }
    return finish(l);
  }

  // Keeps the whole base before its fragment, query included, and copies the base's Layout with
  // only fragment_start changed.
  bool fragment_only(const Url& b, std::string_view in) {
    std::string_view bf = before_fragment(b);
    s.reserve(bf.size() + in.size());
    s.assign(bf);
    s.push_back('#');
    percent_encode_into(s, in.substr(1), kFragment);
    Layout l = Parser::layout(b);
    l.fragment_start = u32(bf.size());
    return finish(l);
  }
};

}  // namespace

// Each call uses a fresh Impl, and err is written only on failure.
bool Parser::parse(std::string_view input, const Url* base, Url& out, UrlErrorKind& err) {
  Impl p;
  p.base = base;
  p.out = &out;
  if (p.parse_url(input)) return true;
  err = p.err;
  return false;
}

}  // namespace detail

// --- Url ---------------------------------------------------------------------

Result<Url> Url::parse(std::string_view input) {
  Url u;
  UrlErrorKind k;
  if (!detail::Parser::parse(input, nullptr, u, k)) return SdkError::invalid_url(k);
  return u;
}

// Resolves reference with this URL as the base.
Result<Url> Url::join(std::string_view reference) const {
  Url u;
  UrlErrorKind k;
  if (!detail::Parser::parse(reference, this, u, k)) return SdkError::invalid_url(k);
  return u;
}

// The path runs to the query, else to the fragment, else to the end of the href.
std::uint32_t Url::path_end() const {
  if (l_.query_start != detail::Layout::npos) return l_.query_start;
  if (l_.fragment_start != detail::Layout::npos) return l_.fragment_start;
  return static_cast<std::uint32_t>(s_.size());
}

std::string_view Url::path() const { return view(l_.path_start, path_end()); }

// Returns the query without its '?'. A bare "?" gives an empty view, not nullopt.
std::optional<std::string_view> Url::query() const {
  if (l_.query_start == detail::Layout::npos) return std::nullopt;
  std::uint32_t end =
      l_.fragment_start != detail::Layout::npos ? l_.fragment_start : static_cast<std::uint32_t>(s_.size());
  return view(l_.query_start + 1, end);
}

// Returns the fragment without its '#'. A bare "#" gives an empty view.
std::optional<std::string_view> Url::fragment() const {
  if (l_.fragment_start == detail::Layout::npos) return std::nullopt;
  return view(l_.fragment_start + 1, static_cast<std::uint32_t>(s_.size()));
}

bool Url::cannot_be_a_base() const {
  return !(l_.scheme_end + 1 < s_.size() && s_[l_.scheme_end + 1] == '/');
}

bool Url::is_special() const { return detail::scheme_type(scheme()) != detail::SchemeType::NotSpecial; }

// An explicit port if there is one, else the scheme's default, or nullopt when the scheme has
// none.
std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (l_.has_port) return l_.port;
  int d = detail::default_port(scheme());
  if (d < 0) return std::nullopt;
  return static_cast<std::uint16_t>(d);
}

// Only special non-file schemes get an origin built from scheme, host and port. The dereference
// holds because each of those schemes has a default port. Every other URL gets a
// default-constructed Origin.
Origin Url::origin() const {
  Origin o;
  if (detail::scheme_type(scheme()) == detail::SchemeType::SpecialNotFile) {
    o.scheme = std::string(scheme());
    o.host = std::string(host());
    o.port = *port_or_known_default();
    o.opaque = false;
  }
  return o;
}

// An opaque origin never compares equal, not even to itself.
bool same_origin(const Origin& a, const Origin& b) {
  return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace velmora::url
