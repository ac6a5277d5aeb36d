#include "core/sql/rows.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/json/value.hpp"

namespace velmora::sql {

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// An integer literal: digits with an optional leading '-', nothing else.
bool integer_literal(std::string_view t) {
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

bool all_ascii(std::string_view s) {
  unsigned char acc = 0;
  for (char c : s) acc |= static_cast<unsigned char>(c);
  return acc < 0x80;
}

}  // namespace

// Rows of one result share their shape: the same keys in the same order at
// each level. Two caches, both per nesting level, make use of it: the key id
// seen last at each position of an object (checked before hashing), and the
// last key sequence with the order it sorts into.
class RowsBuilder {
 public:
  RowsBuilder(json::Reader& r, Rows& out) : r_(r), out_(out), source_(r.source()) {}

  bool value();

 private:
  struct Entry {
    std::uint32_t key;
    std::size_t first, end;  // node range of the entry: its Key node and its value
  };
  struct Level {
    std::vector<std::uint32_t> hints;  // key id last seen at each position
    std::vector<std::uint32_t> shape;  // key ids of the last object, in document order
    std::vector<std::uint32_t> order;  // its entries to keep, sorted; empty: already in order
  };

  bool size32(std::size_t n, std::uint32_t& out);
  std::uint32_t intern(std::string_view key);
  bool number();
  bool object();
  void plan(Level& level, std::size_t base);
  void reorder(std::size_t at, std::size_t base, const std::vector<std::uint32_t>& order);

  json::Reader& r_;
  Rows& out_;
  std::string_view source_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> key_ids_;
  std::vector<Entry> entries_;  // a stack: each open object owns its tail
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
  std::vector<Rows::Node> moved_;  // scratch of reorder()
};

bool RowsBuilder::size32(std::size_t n, std::uint32_t& out) {
  if (n > UINT32_MAX) {
    r_.fail_custom("value too large");
    return false;
  }
  out = static_cast<std::uint32_t>(n);
  return true;
}

std::uint32_t RowsBuilder::intern(std::string_view key) {
  auto it = key_ids_.find(key);
  if (it != key_ids_.end()) return it->second;
  auto id = static_cast<std::uint32_t>(out_.keys_.size());
  out_.keys_.emplace_back(key);
  key_ids_.emplace(std::string(key), id);
  return id;
}

bool RowsBuilder::value() {
  auto& nodes = out_.nodes_;
  switch (r_.peek()) {
    case json::Peek::String: {
      std::string_view s;
      if (!r_.read_string_view(s)) return false;
      Rows::Node n;
      n.tag = Rows::Tag::String;
      if (!size32(s.size(), n.size)) return false;
      n.ascii = all_ascii(s);
      n.offset = out_.text_.size();
      out_.text_.append(s);
      nodes.push_back(n);
      return true;
    }
    case json::Peek::Number:
      return number();
    case json::Peek::Array: {
      std::size_t at = nodes.size();
      nodes.emplace_back().tag = Rows::Tag::Array;
      if (!r_.begin_seq()) return false;
      std::size_t count = 0;
      while (r_.next_element()) {
        if (!value()) return r_.abort_seq();
        ++count;
      }
      if (!r_.ok() || !size32(count, nodes[at].size)) return false;
      nodes[at].span = nodes.size() - at;
      return true;
    }
    case json::Peek::Object:
      return object();
    default: {
      // null, true, false, or whatever the reader reports as an error.
      json::Value v;
      if (!r_.read_value(v)) return false;
      Rows::Node n;
      if (const bool* b = v.if_bool()) n.tag = *b ? Rows::Tag::True : Rows::Tag::False;
      nodes.push_back(n);
      return true;
    }
  }
}

bool RowsBuilder::number() {
  std::size_t start = r_.offset();
  json::Value v;
  if (!r_.read_value(v)) return false;
  Rows::Node n;
  std::string_view literal = source_.substr(start, r_.offset() - start);
  if (literal == "-0") {
    // An integer literal, but held as a float (it has a sign an int lacks).
    n.tag = Rows::Tag::F64;
    n.f = -0.0;
  } else if (const auto* u = v.if_u64()) {
    n.tag = Rows::Tag::U64;
    n.u = *u;
  } else if (const auto* i = v.if_i64()) {
    n.tag = Rows::Tag::I64;
    n.i = *i;
  } else if (integer_literal(literal)) {
    // Beyond both 64-bit ranges: keep the digits for an exact integer.
    n.tag = Rows::Tag::BigInt;
    n.size = static_cast<std::uint32_t>(literal.size());  // under 400 digits: larger fails the read
    n.offset = out_.text_.size();
    out_.text_.append(literal);
    out_.text_.push_back('\0');
  } else {
    n.tag = Rows::Tag::F64;
    n.f = *v.if_f64();
  }
  out_.nodes_.push_back(n);
  return true;
}

bool RowsBuilder::object() {
  auto& nodes = out_.nodes_;
  std::size_t at = nodes.size();
  nodes.emplace_back().tag = Rows::Tag::Object;
  if (!r_.begin_map()) return false;
  std::size_t base = entries_.size();
  std::size_t level_index = depth_++;
  if (levels_.size() <= level_index) levels_.resize(level_index + 1);
  std::string_view key;
  bool ok = true;
  while (r_.next_key(key)) {
    std::size_t pos = entries_.size() - base;
    // levels_ may grow inside value(): index it afresh each time.
    auto& hints = levels_[level_index].hints;
    std::uint32_t id;
    if (pos < hints.size() && out_.keys_[hints[pos]] == key) {
      id = hints[pos];
    } else {
      id = intern(key);
      if (pos < hints.size()) hints[pos] = id;
      else hints.push_back(id);
    }
    std::size_t first = nodes.size();
    Rows::Node k;
    k.tag = Rows::Tag::Key;
    k.size = id;
    nodes.push_back(k);
    if (!value()) {
      ok = false;
      r_.abort_map();
      break;
    }
    entries_.push_back({id, first, nodes.size()});
  }
  --depth_;
  if (!ok || !r_.ok()) {
    entries_.resize(base);
    return false;
  }
  Level& level = levels_[level_index];
  plan(level, base);
  std::size_t kept = entries_.size() - base;
  if (!level.order.empty()) {
    reorder(at, base, level.order);
    kept = level.order.size();
  }
  entries_.resize(base);
  if (!size32(kept, nodes[at].size)) return false;
  nodes[at].span = nodes.size() - at;
  return true;
}

// The order of the entries [base, end) of entries_: taken from the cache
// when the keys are those of the previous object at this level.
void RowsBuilder::plan(Level& level, std::size_t base) {
  std::size_t n = entries_.size() - base;
  bool same = level.shape.size() == n;
  for (std::size_t i = 0; same && i < n; ++i) same = level.shape[i] == entries_[base + i].key;
  if (same) return;
  level.shape.resize(n);
  for (std::size_t i = 0; i < n; ++i) level.shape[i] = entries_[base + i].key;
  level.order.clear();
  const auto& keys = out_.keys_;
  bool ordered = true;
  for (std::size_t i = 1; ordered && i < n; ++i) ordered = keys[level.shape[i - 1]] < keys[level.shape[i]];
  if (ordered) return;
  std::vector<std::uint32_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) {
    return keys[level.shape[a]] < keys[level.shape[b]];
  });
  // Of equal keys, the stable sort leaves the last one written last: keep it.
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && level.shape[idx[i + 1]] == level.shape[idx[i]]) continue;
    level.order.push_back(idx[i]);
  }
}

// Rewrites the entries of the object at `at` in `order`. Spans are relative,
// so nested values move as they are.
void RowsBuilder::reorder(std::size_t at, std::size_t base, const std::vector<std::uint32_t>& order) {
  auto& nodes = out_.nodes_;
  moved_.clear();
  for (std::uint32_t i : order) {
    const Entry& e = entries_[base + i];
    moved_.insert(moved_.end(), nodes.begin() + static_cast<std::ptrdiff_t>(e.first),
                  nodes.begin() + static_cast<std::ptrdiff_t>(e.end));
  }
  nodes.resize(at + 1);
  nodes.insert(nodes.end(), moved_.begin(), moved_.end());
}

bool read_rows(json::Reader& r, Rows& out) {
  out = Rows{};
  if (!r.begin_seq()) return false;
  // A first guess of the room needed, to spare most regrowth of big results.
  std::size_t rest = r.source().size() - r.offset();
  out.nodes_.reserve(rest / 16);
  out.text_.reserve(rest / 2);
  RowsBuilder b(r, out);
  while (r.next_element()) {
    if (!b.value()) return r.abort_seq();
    ++out.count_;
  }
  return r.ok();
}

}  // namespace velmora::sql
