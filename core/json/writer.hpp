// Compact JSON writer (no whitespace between tokens).
//
// Strings escape only '"', '\\' and the control characters below U+0020
// (\b \f \n \r \t by name, the others as \u00xx); '/' and non-ASCII text are
// written as they are. Floats use the shortest text that reads back to the
// same double ("1.0", "0.1", "1e100"); NaN and infinities are written null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace velmora::json {

class Writer {
 public:
  Writer() = default;

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void i64(std::int64_t v);
  void u64(std::uint64_t v);
  void f64(double v);
  // Inserts `json` (one complete value) as it is.
  void raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep() {
    if (comma_) out_.push_back(',');
  }
  void open(char c) {
    sep();
    out_.push_back(c);
    comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    comma_ = true;
  }

  std::string out_;
  bool comma_ = false;  // a value was completed: the next value or key needs ','
};

// Appends the shortest round-trip text of a finite double in the writer's
// format ("1.0", "1e100", "-0.0", "1.5e-7", "0.001").
void append_f64(std::string& out, double v);
// Appends `s` as a JSON string (quotes included).
void append_quoted(std::string& out, std::string_view s);

inline void write(Writer& w, std::string_view s) { w.string(s); }
inline void write(Writer& w, const std::string& s) { w.string(s); }
inline void write(Writer& w, const char* s) { w.string(s); }
inline void write(Writer& w, bool b) { w.boolean(b); }
inline void write(Writer& w, std::int32_t v) { w.i64(v); }
inline void write(Writer& w, std::int64_t v) { w.i64(v); }
inline void write(Writer& w, std::uint64_t v) { w.u64(v); }
inline void write(Writer& w, double v) { w.f64(v); }
void write(Writer& w, const Value& v);

// An unset optional writes null; records leave unset optional fields out
// before calling this.
template <class T>
void write(Writer& w, const std::optional<T>& v) {
  if (v)
    write(w, *v);
  else
    w.null();
}

template <class T>
void write(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write(w, e);
  w.end_array();
}

template <class T, class C>
void write(Writer& w, const std::map<std::string, T, C>& v) {
  w.begin_object();
  for (const auto& [k, e] : v) {
    w.key(k);
    write(w, e);
  }
  w.end_object();
}

// Compact text of any writable value.
template <class T>
std::string to_text(const T& v) {
  Writer w;
  write(w, v);
  return w.take();
}

// Compact text with the keys of every object in ascending byte order (the
// form used for signing). Value objects are always kept in that order.
std::string to_canonical(const Value& v);

}  // namespace velmora::json
