// Host parsing: IPv6, IPv4 (decimal, octal and hexadecimal parts), domains
// through UTS #46 (libidn2, non-transitional) and opaque hosts.
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "core/url/detail.hpp"

namespace velmora::url::detail {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Forbidden domain code points among ASCII (the URL Standard's list).
bool denied_in_domain(unsigned char b) {
  // Bytes up to and including space, plus DEL, are denied outright, and the switch adds the
  // printable forbidden marks. '.' is not in the list, so label separators pass.
  if (b <= 0x20 || b == 0x7F) return true;
  switch (b) {
    case '%': case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Decodes each sequence to check well-formed UTF-8. The lead bytes 0xC2–0xDF, 0xE0–0xEF and
// 0xF0–0xF4 set the length, so the overlong leads 0xC0 and 0xC1, stray continuation bytes and
// leads above 0xF4 fail at once.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the string is rejected before any of its continuation bytes
    // are read.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values above U+10FFFF.
    // For example, E0 80 80 decodes to 0, which is below 0x800, so it fails.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// Case-insensitive test for the "xn--" prefix. Such labels go to libidn2 even when they are all
// ASCII, so their encoded form is checked by the library rather than copied.
bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
         (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
}

// Domain to ASCII: ASCII labels are lower-cased and checked here; labels
// with other code points, and "xn--" labels, go through libidn2 one by one
// (whole-name length limits do not apply to URL hosts).
bool domain_to_ascii(std::string_view domain, std::string& out) {
  // Denied ASCII bytes are rejected on the raw input before any mapping, and the whole input must
  // be valid UTF-8 before any label reaches libidn2.
  for (char c : domain) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80 && b != '.' && denied_in_domain(b)) return false;
  }
  if (!valid_utf8(domain)) return false;
  out.clear();
  out.reserve(domain.size());
  std::size_t start = 0;
  std::string label_buf;
  // Takes one label at a time, split on '.'. An empty label, as in "a..b" or after a trailing dot,
  // writes nothing, but its dots are still written, so "a." stays "a.".
  while (true) {
    std::size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool ascii = true;
    for (char c : label) {
      if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
    }
    // Plain ASCII labels skip libidn2. Only A–Z are lowered, so "ExAmple" becomes "example".
    if (ascii && !starts_with_xn(label)) {
      for (char c : label) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    } else {
      label_buf.assign(label);  // NUL-terminated copy for the C API
      char* mapped = nullptr;
      // Maps a single label with non-transitional processing. The library allocates the result,
      // and it is released with std::free on every path below.
      int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label_buf.c_str()),
                              reinterpret_cast<std::uint8_t**>(&mapped), IDN2_NONTRANSITIONAL);
      if (rc != IDN2_OK) {
        std::free(mapped);
        return false;
      }
      std::string_view m(mapped);
      bool bad = false;
      for (char c : m) {
        unsigned char b = static_cast<unsigned char>(c);
        // The mapped label is checked again for non-ASCII and denied bytes, because the first
        // check only saw the unmapped input.
        if (b >= 0x80 || (b != '.' && denied_in_domain(b))) { bad = true; break; }
        out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
      }
      std::free(mapped);
      if (bad) return false;
    }
    // A '.' is written only between labels, so the output has as many labels as the input.
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return true;
}

// Decodes "%XY" only when both following bytes are hex digits; any other '%' is copied as it is.
// For example, "a%41%zz" becomes "aA%zz".
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int h = hex_digit_value(in[i + 1]), l = hex_digit_value(in[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Overflow is kept apart from Invalid because ends_in_a_number counts an overflowing part as a
// number, while parse_ipv4 rejects both.
enum class NumResult { Ok, Invalid, Overflow };

// The IPv4 number parser: decimal, "0x" hexadecimal or leading-zero octal.
NumResult parse_ipv4_number(std::string_view in, std::uint32_t& value) {
  if (in.empty()) return NumResult::Invalid;
  unsigned radix = 10;
  // A "0x" or "0X" prefix selects base 16, and any other leading '0' with more after it selects
  // base 8. A lone "0" stays decimal.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  value = 0;
  // A bare prefix such as "0x" or "0" followed by nothing else after removal is the number 0.
  if (in.empty()) return NumResult::Ok;
  for (char c : in) {
    int d = hex_digit_value(c);
    // Every digit is validated before any value is built, so a digit outside the radix, as in
    // octal "09", gives Invalid rather than a value.
    if (d < 0 || static_cast<unsigned>(d) >= radix) return NumResult::Invalid;
  }
  std::uint64_t v = 0;
  for (char c : in) {
    v = v * radix + static_cast<unsigned>(hex_digit_value(c));
    // Accumulates in 64 bits and stops as soon as the value needs more than 32, so "4294967296"
    // gives Overflow.
    if (v > 0xFFFFFFFFull) return NumResult::Overflow;
  }
  value = static_cast<std::uint32_t>(v);
  return NumResult::Ok;
}

// Decides whether a host must be read as IPv4. "foo.0x" ends in "0x", which parses as 0, so the
// host is sent to parse_ipv4 and fails there. "example.com" ends in "com", which is Invalid in
// base 10, so it stays a domain.
bool ends_in_a_number(std::string_view in) {
  // The last dot-separated part, or the one before it when the last is empty.
  std::string_view s = in;
  // One trailing dot is ignored, so "1.2.3.4." still ends in a number.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) {
      if (!is_ascii_digit(c)) { digits = false; break; }
    }
    if (digits) return true;
  }
  // A part that is not all digits still counts when it parses in its radix or overflows, as "0x10"
  // does.
  std::uint32_t ignored;
  return parse_ipv4_number(last, ignored) != NumResult::Invalid;
}

// The last part may fill every byte the earlier parts leave. For "0x7f.1" the numbers are 127 and
// 1; the last may be up to 0xFFFFFF, and 127 goes into the top byte, giving 127.0.0.1.
bool parse_ipv4(std::string_view in, std::uint32_t& addr) {
  std::string_view parts[5];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = in.find('.', start);
    std::string_view part =
        in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A sixth part fails at once. Five slots allow four parts plus an empty one left by a trailing
    // dot.
    if (count == 5) return false;
    parts[count++] = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Drops one empty trailing part left by a final dot. An empty part anywhere else fails in
  // parse_ipv4_number.
  if (count > 0 && parts[count - 1].empty()) --count;
  if (count > 4 || count == 0) return false;
  std::uint32_t numbers[4];
  for (std::size_t i = 0; i < count; ++i) {
    if (parse_ipv4_number(parts[i], numbers[i]) != NumResult::Ok) return false;
  }
  std::uint32_t ipv4 = numbers[count - 1];
  std::size_t leading = count - 1;
  // With n leading parts the last part has 4 - n bytes to fill. So "1.2.65536" fails, because
  // 65536 exceeds 0xFFFF.
  if (ipv4 > (0xFFFFFFFFu >> (8 * leading))) return false;
  for (std::size_t i = 0; i < leading; ++i) {
    if (numbers[i] > 255) return false;
  }
  // Leading part i is placed in byte 3 - i, counting from the least significant byte.
  for (std::size_t i = 0; i < leading; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  addr = ipv4;
  return true;
}

// Writes the four bytes most significant first, in dotted decimal.
void write_ipv4(std::string& out, std::uint32_t a) {
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xFF);
    if (i) out.push_back('.');
  }
}

// piece_pointer is the next piece to write and compress_pointer is the piece where "::" stood.
// Pieces written after "::" are moved to the end of the array once the input is consumed.
bool parse_ipv6(std::string_view in, std::uint16_t pieces[8]) {
  const std::size_t len = in.size();
  for (int k = 0; k < 8; ++k) pieces[k] = 0;
  std::size_t piece_pointer = 0;
  bool has_compress = false;
  std::size_t compress_pointer = 0;
  std::size_t i = 0;
  bool is_ipv4 = false;
  // Fewer than two characters cannot form an address.
  if (len < 2) return false;
  // A leading ':' must be part of "::". It leaves piece 0 zero and sets both pointers to 1.
  if (in[0] == ':') {
    if (in[1] != ':') return false;
    i = 2;
    piece_pointer = 1;
    has_compress = true;
    compress_pointer = 1;
  }
  while (i < len) {
    if (piece_pointer == 8) return false;
    // A ':' at the start of a piece is the second half of "::", because the first ':' was consumed
    // after the previous piece. A second "::" fails.
    if (in[i] == ':') {
      if (has_compress) return false;
      ++i;
      ++piece_pointer;
      has_compress = true;
      compress_pointer = piece_pointer;
      continue;
    }
    std::size_t start = i;
    // At most four hex digits are read. A fifth digit leaves i on a hex digit, which the checks
    // below reject.
    std::size_t end = std::min(len, start + 4);
    std::uint16_t value = 0;
    while (i < end) {
      int d = hex_digit_value(in[i]);
      if (d < 0) break;
      value = static_cast<std::uint16_t>(value * 16 + d);
      ++i;
    }
    if (i < len) {
      // A '.' means the digits just read begin an embedded IPv4 address. i rewinds to their start,
      // and at most six pieces may come before it.
      if (in[i] == '.') {
        if (i == start) return false;
        i = start;
        if (piece_pointer > 6) return false;
        is_ipv4 = true;
      } else if (in[i] == ':') {
        ++i;
        // A ':' that ends the input is rejected.
        if (i == len) return false;
      } else {
        return false;
      }
    }
    if (is_ipv4) break;
    pieces[piece_pointer++] = value;
  }
  if (is_ipv4) {
    if (piece_pointer > 6) return false;
    int numbers_seen = 0;
    while (i < len) {
      if (numbers_seen > 0) {
        if (numbers_seen < 4 && in[i] == '.') ++i;
        else return false;
      }
      // piece stays -1 until a digit is seen, so an empty number, as in "1..2", fails.
      int piece = -1;
      while (i < len && is_ascii_digit(in[i])) {
        int digit = in[i] - '0';
        if (piece < 0) piece = digit;
        else if (piece == 0) return false;  // no leading zero
        else {
          piece = piece * 10 + digit;
          if (piece > 255) return false;
        }
        ++i;
      }
      if (piece < 0) return false;
      pieces[piece_pointer] = static_cast<std::uint16_t>(pieces[piece_pointer] * 0x100 + piece);
      ++numbers_seen;
      if (numbers_seen == 2 || numbers_seen == 4) ++piece_pointer;
    }
    if (numbers_seen != 4) return false;
  }
  if (i < len) return false;
  // Moves the pieces written after "::" to the end by swapping from the back. For "1::2", the
  // pieces [1,0,2,0,…] with compress at 2 become [1,0,0,0,0,0,0,2].
  if (has_compress) {
    std::size_t swaps = piece_pointer - compress_pointer;
    piece_pointer = 7;
    while (swaps > 0) {
      std::swap(pieces[piece_pointer], pieces[compress_pointer + swaps - 1]);
      --swaps;
      --piece_pointer;
    }
  } else if (piece_pointer != 8) {
    // Without "::", all eight pieces must be present.
    return false;
  }
  return true;
}

// Writes the address in brackets, in lowercase hex without leading zeros. Only a strictly longer
// run replaces best, so the first of equally long zero runs is the one compressed.
void write_ipv6(std::string& out, const std::uint16_t p[8]) {
  // Longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1, run_start = -1;
  // k runs up to 8 so that a zero run reaching the last piece is still closed and measured.
  for (int k = 0; k <= 8; ++k) {
    if (k < 8 && p[k] == 0) {
      if (run_start < 0) run_start = k;
    } else if (run_start >= 0) {
      if (k - run_start > best_len) {
        best = run_start;
        best_len = k - run_start;
      }
      run_start = -1;
    }
  }
  static constexpr char hex[] = "0123456789abcdef";
  const int compress_end = best < 0 ? -1 : best + best_len;
  out.push_back('[');
  for (int k = 0; k < 8; ++k) {
    // At the compressed run one ':' is added, or two at piece 0 where no ':' precedes it, and
    // output resumes after the run. For example, [1,0,0,2,0,0,0,0] gives "[1:0:0:2::]".
    if (k == best) {
      out.push_back(':');
      if (k == 0) out.push_back(':');
      if (compress_end >= 8) break;
      k = compress_end;
    }
    std::uint16_t v = p[k];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xF;
      // Leading zero nibbles are skipped, but the last nibble is always written, so 0 prints as
      // "0".
      if (d || started || shift == 0) {
        out.push_back(hex[d]);
        started = true;
      }
    }
    if (k < 7) out.push_back(':');
  }
  out.push_back(']');
}

bool bracketed_ipv6(std::string_view input, std::string& out, HostKind& kind, UrlErrorKind& err) {
  // Requires the closing ']' and strips both brackets before parsing. Any failure reports
  // InvalidIpv6Address.
  if (input.size() < 2 || input.back() != ']') {
    err = UrlErrorKind::InvalidIpv6Address;
    return false;
  }
  std::uint16_t pieces[8];
  if (!parse_ipv6(input.substr(1, input.size() - 2), pieces)) {
    err = UrlErrorKind::InvalidIpv6Address;
    return false;
  }
  write_ipv6(out, pieces);
  kind = HostKind::Ipv6;
  return true;
}

}  // namespace

// Parses a host for special schemes. Bracketed text is IPv6. Otherwise the input is
// percent-decoded only if it contains '%', then mapped to ASCII, then read as IPv4 when its last
// label is numeric, else kept as a domain. For example, "Ex%41mple" decodes to "ExAmple" and
// becomes "example".
bool parse_host(std::string_view input, std::string& out, HostKind& kind, UrlErrorKind& err) {
  if (!input.empty() && input[0] == '[') return bracketed_ipv6(input, out, kind, err);
  std::string ascii;
  bool has_percent = input.find('%') != std::string_view::npos;
  bool ok = has_percent ? domain_to_ascii(percent_decode(input), ascii)
                        : domain_to_ascii(input, ascii);
  if (!ok) {
    err = UrlErrorKind::IdnaError;
    return false;
  }
  if (ascii.empty()) {
    err = UrlErrorKind::EmptyHost;
    return false;
  }
  // A name that ends in a number must be a valid IPv4 address and never falls back to a domain, so
  // "a.1" fails.
  if (ends_in_a_number(ascii)) {
    std::uint32_t addr;
    if (!parse_ipv4(ascii, addr)) {
      err = UrlErrorKind::InvalidIpv4Address;
      return false;
    }
    write_ipv4(out, addr);
    kind = HostKind::Ipv4;
    return true;
  }
  // Results are appended to out rather than assigned, so the parser can build the host directly
  // inside its serialization.
  out += ascii;
  kind = HostKind::Domain;
  return true;
}

// Parses a host for non-special schemes. Brackets still mean IPv6. Otherwise forbidden characters
// fail, and the text is passed through percent_encode_into with kControls, with no decoding,
// lowering or IDNA. Empty input gives HostKind::None.
bool parse_opaque_host(std::string_view input, std::string& out, HostKind& kind,
                       UrlErrorKind& err) {
  if (!input.empty() && input[0] == '[') return bracketed_ipv6(input, out, kind, err);
  for (char c : input) {
    switch (c) {
      case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
      case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        err = UrlErrorKind::InvalidDomainCharacter;
        return false;
      default:
        break;
    }
  }
  percent_encode_into(out, input, kControls);
  kind = input.empty() ? HostKind::None : HostKind::Domain;
  return true;
}

}  // namespace velmora::url::detail
