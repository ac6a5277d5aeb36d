/*
 * Builds compact JSON text in out_. Each value method first calls sep(), which adds a comma when
 * comma_ is set, and then sets comma_ so the next sibling is separated. key clears comma_ so the
 * value after ':' gets none. The Writer does not check that begin and end calls pair up or that
 * keys come before object values, so callers keep that order. write(Value) dispatches on the kind
 * and recurses into arrays and objects.
 */
#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "core/json/text.hpp"

namespace velmora::json {

namespace {

// 0: as is; 'u': \u00xx; other: \ and that letter.
constexpr char kEscape[256] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',
    0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\', 0,  0,   0,
};

}  // namespace

// Copies each run of bytes that need no escape in one append, flushing the run before every
// escaped byte; start marks where the current run begins.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char e = kEscape[static_cast<unsigned char>(s[i])];
    if (!e) continue;
    out.append(s.data() + start, i - start);
    out.push_back('\\');
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(e);
    }
    start = i + 1;
  }
  // Appends the tail after the last escape, or the whole string when nothing was escaped.
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void append_f64(std::string& out, double v) { append_f64_text(out, v); }

void Writer::key(std::string_view k) {
  sep();
  append_quoted(out_, k);
  out_.push_back(':');
  // Leaves comma_ false so the value that follows ':' gets no leading comma.
  comma_ = false;
}

void Writer::string(std::string_view s) {
  sep();
  append_quoted(out_, s);
  comma_ = true;
}

void Writer::boolean(bool b) {
  sep();
  out_ += b ? "true" : "false";
  comma_ = true;
}

void Writer::null() {
  sep();
  out_ += "null";
  comma_ = true;
}

void Writer::i64(std::int64_t v) {
  sep();
  // 24 bytes hold the 20 characters of the most negative int64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void Writer::u64(std::uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void Writer::f64(double v) {
  sep();
  // append_f64_text expects a finite double, so NaN and the infinities are written as null.
  if (std::isfinite(v))
    append_f64_text(out_, v);
  else
    out_ += "null";
  comma_ = true;
}

// The text is not checked; it counts as one completed value when commas are placed.
void Writer::raw(std::string_view json) {
  sep();
  out_.append(json);
  comma_ = true;
}

void write(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); return;
    case Value::Kind::Bool: w.boolean(*v.if_bool()); return;
    case Value::Kind::U64: w.u64(*v.if_u64()); return;
    case Value::Kind::I64: w.i64(*v.if_i64()); return;
    case Value::Kind::F64: w.f64(*v.if_f64()); return;
    case Value::Kind::String: w.string(*v.if_string()); return;
    case Value::Kind::Array:
      w.begin_array();
      for (const Value& e : *v.if_array()) write(w, e);
      w.end_array();
      return;
    case Value::Kind::Object:
      w.begin_object();
      // Object is a std::map, so keys come out in ascending byte order, which is what makes
      // to_canonical's output ordered.
      for (const auto& [k, e] : *v.if_object()) {
        w.key(k);
        write(w, e);
      }
      w.end_object();
      return;
  }
}

std::string to_canonical(const Value& v) {
  Writer w;
  write(w, v);
  return w.take();
}

}  // namespace velmora::json
