// Strict JSON pull reader with typed reads.
//
// Messages and positions follow one convention everywhere: "<message> at line
// L column C". Line and column are 1-based; the column counts bytes and names
// the last byte consumed (0 before any byte of the line was consumed).
// Errors found while looking at a byte that was not consumed yet carry the
// column of that byte. Errors that a record reader raises (missing field,
// duplicate field, invalid length, invalid type of a whole value) carry the
// position where the enclosing value ended.
//
// The first error is sticky: every later call fails at once and error() keeps
// the first message.
//
// Nesting: an array or object at the 128th level fails with "recursion limit
// exceeded"; the limit also holds inside values that are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::json {

class Value;

struct Error {
  std::string message;  // without the position
  std::size_t line = 0;  // 0: the error has no position (display() shows the message only)
  std::size_t column = 0;
  std::string display() const;  // "<message> at line L column C"
};

// How a field behaves when its key is absent (object form) or its element is
// missing (array form).
enum class Presence : std::uint8_t {
  Required,  // absent: "missing field `k`"; short array: "invalid length"
  Optional,  // absent: no value; short array: "invalid length"
  Default,   // absent or short array: the field's default (empty list, false, ...)
};

struct FieldSpec {
  std::string_view key;
  Presence presence;
  // A repeated key is read again and its last value wins, where a record
  // otherwise fails with "duplicate field".
  bool last_wins = false;
};

// What the next value is, judged by its first byte (after whitespace).
enum class Peek : std::uint8_t { End, Null, Bool, Number, String, Array, Object, Other };

class Reader {
 public:
  // `text` must stay alive while the reader is used. Invalid UTF-8 must have
  // been replaced before (see to_text_lossy).
  explicit Reader(std::string_view text);

  bool ok() const { return !failed_; }
  // The first error. When it was raised by fail_custom and no enclosing value
  // has placed it yet, its line is 0 until take_error() or finish().
  const Error& error() const { return err_; }
  // The first error, placed at the current position if it had no position.
  Error take_error();

  // Typed reads of one value. Each returns false on error (sticky).
  bool read_string(std::string& out);
  // The view points into the text, or into a buffer of the reader that the
  // next read overwrites.
  bool read_string_view(std::string_view& out);
  bool read_bool(bool& out);
  bool read_i32(std::int32_t& out);
  bool read_i64(std::int64_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_f64(double& out);
  bool read_value(Value& out);
  // Consumes `null` and returns true when the next value is null; returns
  // false (consuming nothing) otherwise. Used for optional fields. Also
  // false on error (a misspelt null): check ok().
  bool take_null();
  bool skip_value();
  // Skips whitespace and tells what the next value is, consuming nothing.
  Peek peek();
  // Index in the text of the next byte to read; after peek(), the first byte
  // of the next value. Lets a caller keep the exact text of a value it read.
  std::size_t offset() const { return i_; }
  // The whole text being read.
  std::string_view source() const { return {p_, n_}; }

  // Sequences: begin_seq() reads '[' (invalid type "expected a sequence"
  // otherwise); next_element() returns true when another element follows
  // and false at ']' (consuming it) or on error.
  bool begin_seq();
  bool next_element();
  // Call when reading an element failed: places a pending error as the
  // enclosing sequence would. Returns false.
  bool abort_seq();

  // Maps of string keys: begin_map() reads '{' (expected "a map");
  // next_key() yields keys until '}' (consumed) or error; it also consumes
  // the ':' after the key. The string_view form points into the text or
  // into a buffer of the reader, valid until the next read.
  bool begin_map();
  bool next_key(std::string& key);
  bool next_key(std::string_view& key);
  bool abort_map();

  // Records in object or array form. `expected` is "struct Name".
  // read_record calls field(i) to read the value of field i, and
  // set_default(i) for an Optional or Default field that is absent (it may be
  // null when the record is freshly built). Returns false on error.
  // Not a template, to keep the ~250 generated readers small.
  using FieldFn = bool (*)(void* ctx, Reader& r, std::size_t index);
  using DefaultFn = void (*)(void* ctx, std::size_t index);
  bool read_record(std::string_view expected, const FieldSpec* fields, std::size_t count,
                   FieldFn field, DefaultFn set_default, void* ctx);

  // Enumerations by JSON name: a string naming one of `names`, or an object
  // holding exactly that name mapped to null. Otherwise "unknown variant ..."
  // or "expected value".
  bool read_enum(const std::string_view* names, std::size_t count, std::size_t& index);

  // After the top-level value: only whitespace may follow ("trailing characters").
  bool finish();

  // Raise an error raised by a visitor. It takes the position at which the
  // enclosing record, sequence or map (or the whole text) stops reading.
  void fail_custom(std::string message);
  // Raise "invalid type: <next value>, expected <expected>", consuming the
  // next value when it is a scalar, as a typed read does.
  bool fail_invalid_type(std::string_view expected);

 private:
  struct Number {
    enum Kind : std::uint8_t { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  enum Code : std::uint8_t;

  bool fail(Code code, std::size_t index);
  bool fail_at_pos(Code code) { return fail(code, i_); }
  bool fail_at_peek(Code code) { return fail(code, i_ < n_ ? i_ + 1 : n_); }
  void fail_message(std::string message, std::size_t index);
  void place_pending() {
    if (pending_) place(i_);
  }
  void place(std::size_t index);
  int ws();
  bool enter();
  void leave() { ++depth_; }
  bool ident(const char* rest);
  bool parse_str(std::string_view& out);
  bool parse_escape();
  bool decode_hex(std::uint32_t& out);
  bool ignore_str();
  bool ignore_escape();
  bool ignore_number();
  bool parse_number(bool positive, std::size_t start, Number& out);
  bool parse_float_tail(bool positive, std::size_t start, bool nonzero, Number& out);
  bool read_number(Number& out, std::string_view expected);
  bool number_invalid_type(const Number& n, std::string_view expected);
  bool number_invalid_value(const Number& n, std::string_view expected);
  bool parse_colon();
  bool key_after_comma(std::string_view& key);
  void end_map_side_effect();
  void end_seq_side_effect();
  bool end_map();
  bool end_seq();

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = 128;  // remaining nesting levels
  bool failed_ = false;
  bool pending_ = false;  // err_ waits for its position
  Error err_;
  std::string scratch_;
  bool first_[130] = {};  // per nesting level: no element or key read yet
};

// Whole-text entry: decode `text` as one value of T with read(Reader&, T&)
// and finish(). Returns the error on failure.
template <class T>
std::optional<Error> from_text(std::string_view text, T& out) {
  Reader r(text);
  if (read(r, out) && r.finish()) return std::nullopt;
  return r.take_error();
}

// Bytes to text: invalid UTF-8 sequences become U+FFFD (each maximal invalid
// subsequence gives one U+FFFD).
std::string to_text_lossy(std::string_view bytes);

// ---- enumerations by name ------------------------------------------------

// "unknown variant `text`, expected one of `a`, `b`, `c`" ("expected `a` or
// `b`" for two names, "expected `a`" for one).
std::string unknown_variant_message(std::string_view text, const std::string_view* names,
                                    std::size_t count);
// Looks `text` up byte for byte (a string given by the caller, not read from
// JSON). On failure returns the error without position: its display() is
// the bare "unknown variant ..." message.
std::optional<Error> enum_from_name(std::string_view text, const std::string_view* names,
                                    std::size_t count, std::size_t& index);
inline bool read_enum(Reader& r, const std::string_view* names, std::size_t count,
                      std::size_t& index) {
  return r.read_enum(names, count, index);
}

// ---- typed reads used by generated record readers ------------------------

inline bool read(Reader& r, std::string& v) { return r.read_string(v); }
inline bool read(Reader& r, bool& v) { return r.read_bool(v); }
inline bool read(Reader& r, std::int32_t& v) { return r.read_i32(v); }
inline bool read(Reader& r, std::int64_t& v) { return r.read_i64(v); }
inline bool read(Reader& r, std::uint64_t& v) { return r.read_u64(v); }
inline bool read(Reader& r, double& v) { return r.read_f64(v); }
bool read(Reader& r, Value& v);

// Declared first so that each container reader finds the others.
template <class T>
bool read(Reader& r, std::optional<T>& v);
template <class T>
bool read(Reader& r, std::vector<T>& v);
template <class T, class Compare>
bool read(Reader& r, std::map<std::string, T, Compare>& v);

template <class T>
bool read(Reader& r, std::optional<T>& v) {
  if (r.take_null()) {
    v.reset();
    return true;
  }
  if (!r.ok()) return false;
  if (!v) v.emplace();
  return read(r, *v);
}

template <class T>
bool read(Reader& r, std::vector<T>& v) {
  v.clear();
  if (!r.begin_seq()) return false;
  while (r.next_element()) {
    v.emplace_back();
    if (!read(r, v.back())) return r.abort_seq();
  }
  return r.ok();
}

template <class T, class Compare>
bool read(Reader& r, std::map<std::string, T, Compare>& v) {
  v.clear();
  if (!r.begin_map()) return false;
  std::string_view key;
  while (r.next_key(key)) {
    // A repeated key replaces the whole earlier value.
    std::string k(key);
    T value{};
    if (!read(r, value)) return r.abort_map();
    v.insert_or_assign(std::move(k), std::move(value));
  }
  return r.ok();
}

}  // namespace velmora::json
