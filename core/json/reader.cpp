/*
 * Parses JSON over the caller's text, which it does not copy, with one cursor, i_, and keeps only
 * the first failure as a message plus line and column. Each typed read skips whitespace,
 * dispatches on the next byte and advances i_. Once failed_ is set, most reads return false at
 * once, so callers can chain them and check the error at the end. Arrays and objects go through
 * enter() and leave(), which bound nesting and keep a first_ flag per level for comma checks.
 * Unescaped strings come back as views into the input; escaped ones are decoded into scratch_.
 */
#include "core/json/reader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/text.hpp"
#include "core/json/value.hpp"
#include "core/text.hpp"

namespace velmora::json {

// The enumerators' order matters: code_text switches on their numeric values 0 to 18, so adding or
// moving one shifts the message of every code after it.
enum Reader::Code : std::uint8_t {
  kEofList,
  kEofObject,
  kEofString,
  kEofValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedIdent,
  kExpectedValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kControlCharacter,
  kKeyMustBeAString,
  kLoneLeadingSurrogate,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimit,
};

namespace {

// An unknown code yields an empty message.
const char* code_text(std::uint8_t code) {
  switch (code) {
    case 0: return "EOF while parsing a list";
    case 1: return "EOF while parsing an object";
    case 2: return "EOF while parsing a string";
    case 3: return "EOF while parsing a value";
    case 4: return "expected `:`";
    case 5: return "expected `,` or `]`";
    case 6: return "expected `,` or `}`";
    case 7: return "expected ident";
    case 8: return "expected value";
    case 9: return "invalid escape";
    case 10: return "invalid number";
    case 11: return "number out of range";
    case 12: return "control character (\\u0000-\\u001F) found while parsing a string";
    case 13: return "key must be a string";
    case 14: return "lone leading surrogate in hex escape";
    case 15: return "trailing comma";
    case 16: return "trailing characters";
    case 17: return "unexpected end of hex escape";
    case 18: return "recursion limit exceeded";
  }
  return "";
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }


// Encodes a code point as one to four UTF-8 bytes. For example, U+00E9 gives 0xC0|3 = 0xC3, then
// 0x80|0x29 = 0xA9. Callers pass at most 0x10FFFF, the largest value a surrogate pair yields.
void append_utf8(std::string& s, std::uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Index of the first '"', '\\' or control byte at or after `i`, or `n`.
inline std::size_t skip_plain(const char* p, std::size_t i, std::size_t n) {
  // The 8-byte scan reads words with memcpy and takes the lowest set bit as the earliest byte,
  // which holds only on a little-endian target.
  static_assert(std::endian::native == std::endian::little);
#if defined(__SSE2__)
  // Sixteen bytes at a time: a byte below 0x20 is one whose unsigned
  // maximum with 0x1F is 0x1F.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(v, below), below));
    // Bit k of the mask is byte k of the block, so countr_zero gives the offset of the first
    // quote, backslash or control byte.
    int m = _mm_movemask_epi8(hit);
    if (m) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(m)));
    i += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // These are per-byte tests: (x - 0x01 per byte) & ~x flags zero bytes of x, and with 0x20 in
    // place of 0x01 it flags bytes below 0x20. A borrow can only falsely flag a byte above a true
    // hit, so the lowest flag is exact.
    std::uint64_t ctrl = (w - kOnes * 0x20) & ~w;
    std::uint64_t q = w ^ (kOnes * '"');
    std::uint64_t cq = (q - kOnes) & ~q;
    std::uint64_t b = w ^ (kOnes * '\\');
    std::uint64_t cb = (b - kOnes) & ~b;
    std::uint64_t m = (ctrl | cq | cb) & kHigh;
    // Each flag sits in bit 7 of its byte, so countr_zero / 8 is the byte index.
    if (m) return i + static_cast<std::size_t>(std::countr_zero(m) / 8);
    i += 8;
  }
  // Fewer than 8 bytes remain, so they are tested one at a time.
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

std::string invalid_type_msg(std::string_view unexpected, std::string_view expected) {
  std::string m = "invalid type: ";
  m.append(unexpected).append(", expected ").append(expected);
  return m;
}

std::string unsigned_text(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return "integer `" + std::string(buf, r.ptr) + "`";
}
std::string signed_text(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return "integer `" + std::string(buf, r.ptr) + "`";
}
std::string float_text(double v) {
  std::string s = "floating point `";
  append_f64_text(s, v);
  s.push_back('`');
  return s;
}

}  // namespace

std::string Error::display() const {
  if (line == 0) return message;
  std::string s = message;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

Reader::Reader(std::string_view text) : p_(text.data()), n_(text.size()) {}

// Calls place_pending before handing out the error, as finish does on failure.
Error Reader::take_error() {
  place_pending();
  return err_;
}

void Reader::place(std::size_t index) {
  std::size_t start = 0;
  std::size_t lines = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (p_[k] == '\n') {
      ++lines;
      start = k + 1;
    }
  }
  err_.line = lines;
  err_.column = index - start;
  pending_ = false;
}

bool Reader::fail(Code code, std::size_t index) {
  fail_message(code_text(code), index);
  return false;
}

// The first failure wins: once failed_ is set, later messages and positions are dropped.
void Reader::fail_message(std::string message, std::size_t index) {
  if (failed_) return;
  failed_ = true;
  err_.message = std::move(message);
  place(index);
}

// This is a message-only failure from a caller's own checks, such as a duplicate or missing field
// or a size limit. Its position stays pending until abort_seq or abort_map places it at the
// cursor.
void Reader::fail_custom(std::string message) {
  if (failed_) return;
  failed_ = true;
  pending_ = true;
  err_.message = std::move(message);
  err_.line = 0;
  err_.column = 0;
}

// Returns the next non-whitespace byte as 0 to 255 without consuming it, or -1 at the end of the
// text. Only space, tab, CR and LF are skipped.
inline int Reader::ws() {
  while (i_ < n_) {
    char c = p_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return -1;
}

// depth_ counts down as containers open, and the read fails when it reaches zero. The new level's
// first_ slot is set so that its first element or key needs no comma and every later one does.
bool Reader::enter() {
  if (--depth_ == 0) return fail_at_peek(kRecursionLimit);
  first_[128 - depth_] = true;
  return true;
}

// Matches the rest of a literal such as null. The cursor moves past each byte it compares, so
// fail_at_pos sees it just past a wrong byte.
bool Reader::ident(const char* rest) {
  for (; *rest; ++rest) {
    if (i_ >= n_) return fail_at_pos(kEofValue);
    if (p_[i_++] != *rest) return fail_at_pos(kExpectedIdent);
  }
  return true;
}

// ---- strings ---------------------------------------------------------------

bool Reader::decode_hex(std::uint32_t& out) {
  // With fewer than four bytes left, the cursor jumps to the end, so the failure is placed there.
  if (i_ + 4 > n_) {
    i_ = n_;
    return fail_at_pos(kEofString);
  }
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_digit_value(p_[i_]);
    ++i_;
    if (h < 0) return fail_at_pos(kInvalidEscape);
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  out = v;
  return true;
}

bool Reader::parse_escape() {
  if (i_ >= n_) return fail_at_pos(kEofString);
  char ch = p_[i_++];
  switch (ch) {
    case '"': scratch_.push_back('"'); return true;
    case '\\': scratch_.push_back('\\'); return true;
    case '/': scratch_.push_back('/'); return true;
    case 'b': scratch_.push_back('\b'); return true;
    case 'f': scratch_.push_back('\f'); return true;
    case 'n': scratch_.push_back('\n'); return true;
    case 'r': scratch_.push_back('\r'); return true;
    case 't': scratch_.push_back('\t'); return true;
    case 'u': {
      std::uint32_t n1;
      if (!decode_hex(n1)) return false;
      // A trailing surrogate with no leading one before it is rejected.
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_at_pos(kLoneLeadingSurrogate);
      if (n1 >= 0xD800 && n1 <= 0xDBFF) {
        if (i_ >= n_) return fail_at_pos(kEofString);
        if (p_[i_] != '\\') {
          ++i_;
          return fail_at_pos(kUnexpectedEndOfHexEscape);
        }
        ++i_;
        if (i_ >= n_) return fail_at_pos(kEofString);
        if (p_[i_] != 'u') {
          ++i_;
          return fail_at_pos(kUnexpectedEndOfHexEscape);
        }
        ++i_;
        std::uint32_t n2;
        if (!decode_hex(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_at_pos(kLoneLeadingSurrogate);
        append_utf8(scratch_, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
      }
      append_utf8(scratch_, n1);
      return true;
    }
    default:
      return fail_at_pos(kInvalidEscape);
  }
}

// After the opening quote.
bool Reader::parse_str(std::string_view& out) {
  // With no escape, the result is a view into the input and nothing is copied. At the first
  // backslash, the plain run so far goes into scratch_, and each later run and decoded escape is
  // appended there. The returned view then points at scratch_, which the next escaped string
  // clears and overwrites.
  std::size_t start = i_;
  bool copied = false;
  for (;;) {
    i_ = skip_plain(p_, i_, n_);
    if (i_ == n_) return fail_at_pos(kEofString);
    char c = p_[i_];
    if (c == '"') {
      if (!copied) {
        out = std::string_view(p_ + start, i_ - start);
      } else {
        scratch_.append(p_ + start, i_ - start);
        out = scratch_;
      }
      ++i_;
      return true;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(p_ + start, i_ - start);
      ++i_;
      if (!parse_escape()) return false;
      start = i_;
      continue;
    }
    // Any other stop of skip_plain is a control byte, which JSON forbids unescaped; it is consumed
    // before fail_at_pos is called.
    ++i_;
    return fail_at_pos(kControlCharacter);
  }
}

bool Reader::ignore_escape() {
  if (i_ >= n_) return fail_at_pos(kEofString);
  switch (p_[i_++]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    case 'u': {
      std::uint32_t v;
      return decode_hex(v);
    }
    default:
      return fail_at_pos(kInvalidEscape);
  }
}

// Runs the same scan as parse_str but keeps nothing, for values being skipped.
bool Reader::ignore_str() {
  for (;;) {
    i_ = skip_plain(p_, i_, n_);
    if (i_ == n_) return fail_at_pos(kEofString);
    char c = p_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (!ignore_escape()) return false;
      continue;
    }
    return fail_at_pos(kControlCharacter);
  }
}

// ---- numbers ---------------------------------------------------------------

// `start` is the index of the number's first byte ('-' included); i_ is at
// the first digit.
bool Reader::parse_number(bool positive, std::size_t start, Number& out) {
  // Accumulates digits into a u64 while they fit, and a leading 0 may not be followed by another
  // digit. Any fraction, exponent or overflow passes to parse_float_tail, which converts the whole
  // text from start.
  if (i_ >= n_) return fail_at_pos(kEofValue);
  char c = p_[i_++];
  std::uint64_t sig = 0;
  if (c == '0') {
    if (i_ < n_ && is_digit(p_[i_])) return fail_at_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (i_ < n_ && is_digit(p_[i_])) {
      std::uint64_t d = static_cast<std::uint64_t>(p_[i_] - '0');
      // Stops before sig * 10 + d would pass 2^64 - 1. With kMax / 10 = 1844674407370955161 and
      // kMax % 10 = 5, the twentieth digit, 6, of 18446744073709551616 hands over to the float
      // path.
      if (sig >= kMax / 10 && (sig > kMax / 10 || d > kMax % 10)) {
        return parse_float_tail(positive, start, true, out);
      }
      ++i_;
      sig = sig * 10 + d;
    }
  } else {
    return fail_at_pos(kInvalidNumber);
  }
  if (i_ < n_ && (p_[i_] == '.' || p_[i_] == 'e' || p_[i_] == 'E')) {
    return parse_float_tail(positive, start, sig != 0, out);
  }
  if (positive) {
    out.kind = Number::U64;
    out.u = sig;
  } else {
    // Negates in unsigned arithmetic. A sig of 2^63 gives -9223372036854775808, a negative i64 and
    // so I64. A sig of 2^63 + 1 wraps to 2^63 - 1, which is non-negative, and a sig of 0 gives 0.
    std::int64_t neg = static_cast<std::int64_t>(std::uint64_t{0} - sig);
    if (neg >= 0) {  // underflow, or "-0": a float, as the reader has always done
      out.kind = Number::F64;
      out.f = -static_cast<double>(sig);
    } else {
      out.kind = Number::I64;
      out.i = neg;
    }
  }
  return true;
}

// Continues after the integer's first digits: more integer digits, then a
// fraction and an exponent. `nonzero`: a non-zero digit was seen.
bool Reader::parse_float_tail(bool positive, std::size_t start, bool nonzero, Number& out) {
  // The remaining integer digits are counted from the first digit, so int_digits covers all of
  // them, including those parse_number already consumed.
  std::size_t digits_start = positive ? start : start + 1;
  while (i_ < n_ && is_digit(p_[i_])) {
    if (p_[i_] != '0') nonzero = true;
    ++i_;
  }
  std::size_t int_digits = i_ - digits_start;
  bool int_nonzero = nonzero;
  std::int64_t frac_zeros = 0;  // zeros after the point before the first non-zero digit
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    std::size_t f0 = i_;
    while (i_ < n_ && is_digit(p_[i_])) {
      if (p_[i_] != '0') {
        // In 0.00123, frac_zeros is 2, since the first non-zero digit is the third after the
        // point. Once a non-zero digit has been seen, it stays unchanged.
        if (!nonzero) frac_zeros = static_cast<std::int64_t>(i_ - f0);
        nonzero = true;
      }
      ++i_;
    }
    if (i_ == f0) return fail_at_peek(i_ < n_ ? kInvalidNumber : kEofValue);
  }
  std::int64_t exp = 0;
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    bool positive_exp = true;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) {
      positive_exp = p_[i_] == '+';
      ++i_;
    }
    if (i_ >= n_) return fail_at_pos(kEofValue);
    char c = p_[i_++];
    if (!is_digit(c)) return fail_at_pos(kInvalidNumber);
    std::int32_t e = c - '0';
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    while (i_ < n_ && is_digit(p_[i_])) {
      std::int32_t d = p_[i_] - '0';
      ++i_;
      // This handles an exponent beyond int32. With a non-zero digit and a positive sign, the
      // number is out of range. Otherwise (a zero significand or a huge negative exponent) it is a
      // zero with the number's sign, and the remaining digits are skipped.
      if (e >= kMax / 10 && (e > kMax / 10 || d > kMax % 10)) {
        if (nonzero && positive_exp) return fail_at_pos(kNumberOutOfRange);
        while (i_ < n_ && is_digit(p_[i_])) ++i_;
        out.kind = Number::F64;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
      e = e * 10 + d;
    }
    exp = positive_exp ? e : -static_cast<std::int64_t>(e);
  }
  double v = 0;
  // Converts from the number's full text, sign included, so the rounding is that of
  // std::from_chars.
  auto r = std::from_chars(p_ + start, p_ + i_, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude.
    std::int64_t mag =
        (int_nonzero ? static_cast<std::int64_t>(int_digits) : -frac_zeros) + exp;
    // For example, 1e400 gives 1 + 400 > 0 and fails, while 0.001e-400 gives -2 - 400 and becomes
    // a zero with the number's sign.
    if (mag > 0) return fail_at_pos(kNumberOutOfRange);
    v = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || std::isinf(v)) {
    return fail_at_pos(kNumberOutOfRange);
  }
  out.kind = Number::F64;
  out.f = v;
  return true;
}

// Checks the number grammar without converting, so no magnitude is out of range here. A leading
// '-' has already been consumed by the caller.
bool Reader::ignore_number() {
  char c = i_ < n_ ? p_[i_++] : '\0';
  if (c == '0') {
    if (i_ < n_ && is_digit(p_[i_])) return fail_at_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  } else {
    return fail_at_pos(kInvalidNumber);
  }
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    std::size_t f0 = i_;
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    if (i_ == f0) return fail_at_peek(kInvalidNumber);
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    char d = i_ < n_ ? p_[i_++] : '\0';
    if (!is_digit(d)) return fail_at_pos(kInvalidNumber);
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  }
  return true;
}

// Names the number found, by its kind and value, and places the error just past it.
bool Reader::number_invalid_type(const Number& n, std::string_view expected) {
  std::string u;
  switch (n.kind) {
    case Number::U64: u = unsigned_text(n.u); break;
    case Number::I64: u = signed_text(n.i); break;
    case Number::F64: u = float_text(n.f); break;
  }
  fail_message(invalid_type_msg(u, expected), i_);
  return false;
}

// Used for an integer that is the right type but out of range. It is only called with U64 or I64,
// since any other kind would print as a signed integer.
bool Reader::number_invalid_value(const Number& n, std::string_view expected) {
  std::string m = "invalid value: ";
  m += n.kind == Number::U64 ? unsigned_text(n.u) : signed_text(n.i);
  m.append(", expected ").append(expected);
  fail_message(std::move(m), i_);
  return false;
}

// Anything that does not start like a number is named in an invalid-type error by
// fail_invalid_type.
bool Reader::read_number(Number& out, std::string_view expected) {
  if (failed_) return false;
  int c = ws();
  if (c < 0) return fail_at_peek(kEofValue);
  if (c == '-') {
    std::size_t start = i_++;
    return parse_number(false, start, out);
  }
  if (c >= '0' && c <= '9') return parse_number(true, i_, out);
  return fail_invalid_type(expected);
}

// ---- invalid type ----------------------------------------------------------

bool Reader::fail_invalid_type(std::string_view expected) {
  // Reads the offending token fully so the message can name it, as in "invalid type: null,
  // expected a string", and places the error just past it. If the token itself is malformed, that
  // syntax error is reported instead.
  if (failed_) return false;
  int c = ws();
  switch (c) {
    case -1:
      // No value at all: the end of the text, whatever type was expected.
      return fail_at_peek(kEofValue);
    case 'n':
      ++i_;
      if (!ident("ull")) return false;
      fail_message(invalid_type_msg("null", expected), i_);
      return false;
    case 't':
      ++i_;
      if (!ident("rue")) return false;
      fail_message(invalid_type_msg("boolean `true`", expected), i_);
      return false;
    case 'f':
      ++i_;
      if (!ident("alse")) return false;
      fail_message(invalid_type_msg("boolean `false`", expected), i_);
      return false;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      std::size_t start = i_;
      if (c == '-') ++i_;
      Number n;
      if (!parse_number(c != '-', start, n)) return false;
      return number_invalid_type(n, expected);
    }
    case '"': {
      ++i_;
      std::string_view s;
      if (!parse_str(s)) return false;
      std::string u = "string ";
      append_debug_string(u, s);
      fail_message(invalid_type_msg(u, expected), i_);
      return false;
    }
    // Brackets are not consumed, so the error is placed at the opening bracket.
    case '[':
      fail_message(invalid_type_msg("sequence", expected), i_);
      return false;
    case '{':
      fail_message(invalid_type_msg("map", expected), i_);
      return false;
    default:
      return fail_at_peek(kExpectedValue);
  }
}

// ---- scalars ---------------------------------------------------------------

bool Reader::read_string_view(std::string_view& out) {
  if (failed_) return false;
  int c = ws();
  if (c < 0) return fail_at_peek(kEofValue);
  if (c != '"') return fail_invalid_type("a string");
  ++i_;
  return parse_str(out);
}

bool Reader::read_string(std::string& out) {
  std::string_view s;
  if (!read_string_view(s)) return false;
  out.assign(s.data(), s.size());
  return true;
}

bool Reader::read_bool(bool& out) {
  if (failed_) return false;
  int c = ws();
  if (c < 0) return fail_at_peek(kEofValue);
  if (c == 't') {
    ++i_;
    if (!ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    ++i_;
    if (!ident("alse")) return false;
    out = false;
    return true;
  }
  return fail_invalid_type("a boolean");
}

// Only the U64 upper bound and the I64 lower bound need checks, since I64 values are always
// negative. A fraction, an exponent or -0 gives an invalid-type error.
bool Reader::read_i32(std::int32_t& out) {
  Number n;
  if (!read_number(n, "i32")) return false;
  switch (n.kind) {
    case Number::U64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return number_invalid_value(n, "i32");
      out = static_cast<std::int32_t>(n.u);
      return true;
    case Number::I64:
      if (n.i < std::numeric_limits<std::int32_t>::min()) return number_invalid_value(n, "i32");
      out = static_cast<std::int32_t>(n.i);
      return true;
    default:
      return number_invalid_type(n, "i32");
  }
}

bool Reader::read_i64(std::int64_t& out) {
  Number n;
  if (!read_number(n, "i64")) return false;
  switch (n.kind) {
    case Number::U64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return number_invalid_value(n, "i64");
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::I64:
      out = n.i;
      return true;
    default:
      return number_invalid_type(n, "i64");
  }
}

bool Reader::read_u64(std::uint64_t& out) {
  Number n;
  if (!read_number(n, "u64")) return false;
  switch (n.kind) {
    case Number::U64:
      out = n.u;
      return true;
    case Number::I64:  // always negative
      return number_invalid_value(n, "u64");
    default:
      return number_invalid_type(n, "u64");
  }
}

// Accepts every kind; integers above 2^53 round to the nearest double.
bool Reader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  switch (n.kind) {
    case Number::U64: out = static_cast<double>(n.u); break;
    case Number::I64: out = static_cast<double>(n.i); break;
    default: out = n.f; break;
  }
  return true;
}

// Returns false without an error when the next byte is not 'n', so a caller can try for null
// before reading something else. A broken literal such as nul does set an error.
bool Reader::take_null() {
  if (failed_) return false;
  if (ws() != 'n') return false;
  ++i_;
  return ident("ull");
}

// Classifies the next value by its first byte without consuming anything. A failed reader reports
// End.
Peek Reader::peek() {
  if (failed_) return Peek::End;
  switch (ws()) {
    case -1: return Peek::End;
    case 'n': return Peek::Null;
    case 't': case 'f': return Peek::Bool;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return Peek::Number;
    case '"': return Peek::String;
    case '[': return Peek::Array;
    case '{': return Peek::Object;
    default: return Peek::Other;
  }
}

// ---- skipping ----------------------------------------------------------------

bool Reader::skip_value() {
  // Checks and steps over one value without building it, using an explicit stack of open brackets
  // instead of recursion. enter() and leave() still track depth, so the nesting limit is the same
  // as for read_value.
  if (failed_) return false;
  char stack[130];
  int sp = 0;
  for (;;) {
    int c = ws();
    bool opened = false;
    switch (c) {
      case -1:
        return fail_at_peek(kEofValue);
      case 'n': ++i_; if (!ident("ull")) return false; break;
      case 't': ++i_; if (!ident("rue")) return false; break;
      case 'f': ++i_; if (!ident("alse")) return false; break;
      case '-':
        ++i_;
        if (!ignore_number()) return false;
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!ignore_number()) return false;
        break;
      case '"':
        ++i_;
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        if (!enter()) return false;
        ++i_;
        stack[sp++] = static_cast<char>(c);
        opened = true;
        break;
      default:
        return fail_at_peek(kExpectedValue);
    }
    // A scalar at the top level is the whole value.
    if (sp == 0) return true;
    char frame = stack[sp - 1];
    // Right after an opening bracket no comma is allowed; only a closer or a first value may
    // follow.
    bool accept_comma = !opened;
    for (;;) {
      int d = ws();
      if (d == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++i_;
        leave();
        if (--sp == 0) return true;
        frame = stack[sp - 1];
        // After closing a container, the same loop looks for the parent's comma or closer.
        accept_comma = true;
        continue;
      }
      if (d < 0) return fail_at_peek(frame == '[' ? kEofList : kEofObject);
      if (accept_comma)
        return fail_at_peek(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      break;
    }
    // Inside an object, each member starts with a string key and a colon before its value.
    if (frame == '{') {
      int k = ws();
      if (k == '"') {
        ++i_;
      } else {
        return fail_at_peek(k < 0 ? kEofObject : kKeyMustBeAString);
      }
      if (!ignore_str()) return false;
      if (!parse_colon()) return false;
    }
  }
}

// ---- sequences and maps -------------------------------------------------------

bool Reader::parse_colon() {
  int c = ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  return fail_at_peek(c < 0 ? kEofObject : kExpectedColon);
}

bool Reader::begin_seq() {
  if (failed_) return false;
  int c = ws();
  if (c < 0) return fail_at_peek(kEofValue);
  if (c != '[') return fail_invalid_type("a sequence");
  if (!enter()) return false;
  ++i_;
  return true;
}

// Returns true with the cursor at the next element. Returns false at the end of the array, with
// the ']' consumed and the level left, or on error; callers tell the two apart by the failed
// state.
bool Reader::next_element() {
  if (failed_) return false;
  bool& first = first_[128 - depth_];
  int c = ws();
  if (c == ']') {
    ++i_;
    leave();
    return false;
  }
  if (c == ',' && !first) {
    ++i_;
    c = ws();
    if (c == ']') return fail_at_peek(kTrailingComma);
    if (c < 0) return fail_at_peek(kEofValue);
    return true;
  }
  if (c < 0) return fail_at_peek(kEofList);
  if (!first) return fail_at_peek(kExpectedListCommaOrEnd);
  first = false;
  return true;
}

// Steps over a ']' or ',' so that a pending error is placed past it.
void Reader::end_seq_side_effect() {
  int c = ws();
  if (c == ']') {
    ++i_;
  } else if (c == ',') {
    ++i_;
    ws();
  }
}

void Reader::end_map_side_effect() {
  if (ws() == '}') ++i_;
}

// Only a failure from fail_custom has no position yet. It is placed after stepping over the
// enclosing closer; for example, a missing field lands just past the '}'. The method always
// returns false.
bool Reader::abort_seq() {
  if (pending_) {
    end_seq_side_effect();
    place(i_);
  }
  return false;
}

bool Reader::abort_map() {
  if (pending_) {
    end_map_side_effect();
    place(i_);
  }
  return false;
}

// Closes an array read field by field. One more element after the expected ones is reported as
// trailing characters, and a comma before ']' as a trailing comma.
bool Reader::end_seq() {
  int c = ws();
  if (c == ']') {
    ++i_;
    return true;
  }
  if (c == ',') {
    ++i_;
    return fail_at_peek(ws() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return fail_at_peek(c < 0 ? kEofList : kTrailingCharacters);
}

// Consumes the '}' that key_after_comma leaves in place.
bool Reader::end_map() {
  int c = ws();
  if (c == '}') {
    ++i_;
    return true;
  }
  if (c == ',') return fail_at_peek(kTrailingComma);
  return fail_at_peek(c < 0 ? kEofObject : kTrailingCharacters);
}

bool Reader::begin_map() {
  if (failed_) return false;
  int c = ws();
  if (c < 0) return fail_at_peek(kEofValue);
  if (c != '{') return fail_invalid_type("a map");
  if (!enter()) return false;
  ++i_;
  return true;
}

// Finds the next key of the current object; false at '}' (not consumed) or
// on error. Does not read the colon.
bool Reader::key_after_comma(std::string_view& key) {
  // Leaves '}' unconsumed so that read_record can check for missing fields before end_map;
  // next_key consumes it itself. A comma followed by '}' is a trailing comma.
  bool& first = first_[128 - depth_];
  int c = ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++i_;
    c = ws();
  } else if (c < 0) {
    return fail_at_peek(kEofObject);
  } else if (first) {
    first = false;
  } else {
    return fail_at_peek(kExpectedObjectCommaOrEnd);
  }
  if (c == '"') {
    ++i_;
    return parse_str(key);
  }
  if (c == '}') return fail_at_peek(kTrailingComma);
  if (c < 0) return fail_at_peek(kEofValue);
  return fail_at_peek(kKeyMustBeAString);
}

bool Reader::next_key(std::string_view& key) {
  if (failed_) return false;
  if (!key_after_comma(key)) {
    if (failed_) return false;
    ++i_;  // the '}'
    leave();
    return false;
  }
  return parse_colon();
}

bool Reader::next_key(std::string& key) {
  std::string_view k;
  if (!next_key(k)) return false;
  key.assign(k.data(), k.size());
  return true;
}

// ---- values -------------------------------------------------------------------

bool Reader::read_value(Value& out) {
  if (failed_) return false;
  int c = ws();
  switch (c) {
    case -1:
      return fail_at_peek(kEofValue);
    case 'n':
      ++i_;
      if (!ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      ++i_;
      if (!ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++i_;
      if (!ident("alse")) return false;
      out = Value(false);
      return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      std::size_t start = i_;
      if (c == '-') ++i_;
      Number n;
      if (!parse_number(c != '-', start, n)) return false;
      switch (n.kind) {
        case Number::U64: out = Value(n.u); break;
        case Number::I64: out = Value(n.i); break;
        default: out = Value(n.f); break;
      }
      return true;
    }
    case '"': {
      ++i_;
      std::string_view s;
      if (!parse_str(s)) return false;
      out = Value(std::string(s));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++i_;
      Value::Array arr;
      while (next_element()) {
        arr.emplace_back();
        if (!read_value(arr.back())) return false;
      }
      if (failed_) return false;
      out = Value(std::move(arr));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      ++i_;
      Value::Object obj;
      std::string_view k;
      while (next_key(k)) {
        Value v;
        // The key is copied before the value is read: k may point into scratch_, which reading an
        // escaped string value overwrites.
        std::string key(k);
        if (!read_value(v)) return false;
        // A repeated key keeps the value read last.
        obj.insert_or_assign(std::move(key), std::move(v));
      }
      if (failed_) return false;
      out = Value(std::move(obj));
      return true;
    }
    default:
      return fail_at_peek(kExpectedValue);
  }
}

bool read(Reader& r, Value& v) { return r.read_value(v); }

// ---- records ------------------------------------------------------------------

bool Reader::read_record(std::string_view expected, const FieldSpec* fields, std::size_t count,
                         FieldFn field, DefaultFn set_default, void* ctx) {
  // Reads a record either from an object, by key, or from an array, by position. field reads the
  // value of one field index into ctx, and set_default fills a field that was absent. Each field's
  // presence and last_wins set the rules for missing and repeated keys.
  if (failed_) return false;
  int c = ws();
  if (c < 0) return fail_at_peek(kEofValue);
  if (c == '{') {
    if (!enter()) return false;
    ++i_;
    bool seen_small[64] = {};
    std::vector<bool> seen_big;
    // Up to 64 fields use a stack bitmap; more fields use a heap vector.
    if (count > 64) seen_big.assign(count, false);
    auto seen = [&](std::size_t k) -> bool {
      return count > 64 ? static_cast<bool>(seen_big[k]) : seen_small[k];
    };
    auto mark = [&](std::size_t k) {
      if (count > 64)
        seen_big[k] = true;
      else
        seen_small[k] = true;
    };
    std::string_view key;
    while (key_after_comma(key)) {
      std::size_t idx = count;
      for (std::size_t k = 0; k < count; ++k) {
        if (fields[k].key == key) {
          idx = k;
          break;
        }
      }
      // Unknown keys are skipped, but their values are still checked for syntax.
      if (idx == count) {
        if (!parse_colon() || !skip_value()) return false;
        continue;
      }
      // A repeated key fails unless the field is marked last_wins.
      if (seen(idx) && !fields[idx].last_wins) {
        fail_custom("duplicate field `" + std::string(fields[idx].key) + "`");
        return abort_map();
      }
      mark(idx);
      if (!parse_colon()) return false;
      if (!field(ctx, *this, idx)) return abort_map();
    }
    if (failed_) return false;
    // After the last key, a Required field that never appeared fails. Any other absent field gets
    // its default when set_default is given.
    for (std::size_t k = 0; k < count; ++k) {
      if (seen(k)) continue;
      if (fields[k].presence == Presence::Required) {
        fail_custom("missing field `" + std::string(fields[k].key) + "`");
        return abort_map();
      }
      if (set_default) set_default(ctx, k);
    }
    if (!end_map()) return false;
    leave();
    return true;
  }
  if (c == '[') {
    if (!enter()) return false;
    ++i_;
    // In the array form, element k is field k. The comma handling mirrors next_element but leaves
    // ']' for end_seq, so once the array ends, each remaining field is handled in turn as absent.
    for (std::size_t k = 0; k < count; ++k) {
      bool& first = first_[128 - depth_];
      int d = ws();
      bool present;
      if (d == ']') {
        present = false;
      } else if (d == ',' && !first) {
        ++i_;
        d = ws();
        if (d == ']') return fail_at_peek(kTrailingComma);
        if (d < 0) return fail_at_peek(kEofValue);
        present = true;
      } else if (d < 0) {
        return fail_at_peek(kEofList);
      } else if (first) {
        first = false;
        present = true;
      } else {
        return fail_at_peek(kExpectedListCommaOrEnd);
      }
      if (present) {
        if (!field(ctx, *this, k)) return abort_seq();
        continue;
      }
      if (fields[k].presence == Presence::Default) {
        if (set_default) set_default(ctx, k);
        continue;
      }
      // For example, with 3 fields and the array ending after one element, the message is "invalid
      // length 1, expected" followed by expected and "with 3 elements".
      std::string m = "invalid length " + std::to_string(k) + ", expected ";
      m.append(expected).append(" with ").append(std::to_string(count));
      m.append(count == 1 ? " element" : " elements");
      fail_custom(std::move(m));
      return abort_seq();
    }
    if (!end_seq()) return false;
    leave();
    return true;
  }
  return fail_invalid_type(expected);
}

// ---- enumerations ---------------------------------------------------------------

std::string unknown_variant_message(std::string_view text, const std::string_view* names,
                                    std::size_t count) {
  // One name is shown in backticks, two are joined by "or", and three or more follow "one of",
  // separated by commas.
  std::string m = "unknown variant `";
  m.append(text);
  if (count == 0) {
    m += "`, there are no variants";
    return m;
  }
  m += "`, expected ";
  if (count == 1) {
    m.append("`").append(names[0]).append("`");
  } else if (count == 2) {
    m.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    m += "one of ";
    for (std::size_t k = 0; k < count; ++k) {
      if (k) m += ", ";
      m.append("`").append(names[k]).append("`");
    }
  }
  return m;
}

// Looks a name up among the variants. On a match it sets index and returns no error; otherwise it
// returns an Error carrying only the message.
std::optional<Error> enum_from_name(std::string_view text, const std::string_view* names,
                                    std::size_t count, std::size_t& index) {
  for (std::size_t k = 0; k < count; ++k) {
    if (names[k] == text) {
      index = k;
      return std::nullopt;
    }
  }
  Error e;
  e.message = unknown_variant_message(text, names, count);
  return e;
}

// Accepts a unit variant either as a bare string or as a one-key object whose value is null. Any
// other shape fails as an expected value.
bool Reader::read_enum(const std::string_view* names, std::size_t count, std::size_t& index) {
  if (failed_) return false;
  // The variant name, as an identifier read from a string.
  auto name = [&]() -> bool {
    int c = ws();
    if (c < 0) return fail_at_peek(kEofValue);
    if (c != '"') return fail_invalid_type("variant identifier");
    ++i_;
    std::string_view s;
    if (!parse_str(s)) return false;
    for (std::size_t k = 0; k < count; ++k) {
      if (names[k] == s) {
        index = k;
        return true;
      }
    }
    fail_message(unknown_variant_message(s, names, count), i_);
    return false;
  };
  int c = ws();
  if (c == '"') return name();
  if (c == '{') {
    if (!enter()) return false;
    ++i_;
    if (!name() || !parse_colon()) return false;
    int v = ws();
    if (v < 0) return fail_at_peek(kEofValue);
    if (v != 'n') return fail_invalid_type("unit");
    ++i_;
    if (!ident("ull")) return false;
    leave();
    int e = ws();
    if (e == '}') {
      ++i_;
      return true;
    }
    return fail_at_pos(e < 0 ? kEofObject : kExpectedValue);
  }
  return fail_at_peek(c < 0 ? kEofValue : kExpectedValue);
}

// ---- end ------------------------------------------------------------------------

bool Reader::finish() {
  // A reader that already failed calls place_pending and returns false. Otherwise, anything but
  // whitespace after the value is reported as trailing characters.
  if (failed_) {
    place_pending();
    return false;
  }
  if (ws() >= 0) return fail_at_peek(kTrailingCharacters);
  return true;
}

}  // namespace velmora::json
