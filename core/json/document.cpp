#include "core/json/document.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/json/value.hpp"

namespace velmora::json {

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
  const char* p = s.data();
  std::size_t n = s.size(), i = 0;
  std::uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x8080808080808080ULL) == 0;
}

// Length of the integer literal at `p` (an optional '-', then digits) when
// nothing of a fraction or exponent follows it; 0 otherwise.
std::size_t integer_digits(std::string_view rest) {
  std::size_t i = (!rest.empty() && rest[0] == '-') ? 1 : 0;
  std::size_t d = i;
  while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
  if (d < rest.size() && (rest[d] == '.' || rest[d] == 'e' || rest[d] == 'E')) return 0;
  return d - i;
}

}  // namespace

// Objects of one result mostly share their shape (rows, logs, receipts): the
// same keys in the same order at each level. Two caches, both per nesting level, make use of it: the key id
// seen last at each position of an object (checked before hashing), and the
// last key sequence with the order it sorts into.
class DocumentBuilder {
 public:
  DocumentBuilder(Reader& r, Document& out, bool exact)
      : r_(r), out_(out), source_(r.source()), exact_(exact) {}

  bool value(std::size_t place = SIZE_MAX);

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
  bool string(std::string_view s, Document::Node& n, std::size_t place);
  bool number();
  bool big_integer(std::size_t start, Document::Node& n);
  bool object();
  void plan(Level& level, std::size_t base);
  void reorder(std::size_t at, std::size_t base, const std::vector<std::uint32_t>& order);

  Reader& r_;
  Document& out_;
  std::string_view source_;
  bool exact_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> key_ids_;
  std::vector<Entry> entries_;  // a stack: each open object owns its tail
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
  std::vector<Document::Node> moved_;  // scratch of reorder()
  // The string last read at each place (see place_of), to share its id.
  struct Last {
    std::uint32_t offset, size, id;
    bool ascii;
    bool set = false;
  };
  std::vector<Last> last_;
};

namespace {

// Strings are shared only where they tend to repeat: at the same key of
// successive objects (a block hash, an address, a transaction hash of
// successive logs or rows) or at the first elements of an array under the
// same key (an event's topic). A place is 5 slots per key id: the member's
// value, then its array's first four elements. kNoPlace: anywhere else.
constexpr std::size_t kNoPlace = SIZE_MAX;
constexpr std::size_t kSlots = 5;
constexpr std::size_t kSharedMax = 128;  // longer strings are not compared

}  // namespace

bool DocumentBuilder::size32(std::size_t n, std::uint32_t& out) {
  if (n > UINT32_MAX) {
    r_.fail_custom("value too large");
    return false;
  }
  out = static_cast<std::uint32_t>(n);
  return true;
}

std::uint32_t DocumentBuilder::intern(std::string_view key) {
  auto it = key_ids_.find(key);
  if (it != key_ids_.end()) return it->second;
  auto id = static_cast<std::uint32_t>(out_.keys_.size());
  out_.keys_.emplace_back(key);
  key_ids_.emplace(std::string(key), id);
  return id;
}

bool DocumentBuilder::string(std::string_view s, Document::Node& n, std::size_t place) {
  Last* last = nullptr;
  if (place != kNoPlace && s.size() <= kSharedMax) {
    if (last_.size() <= place) last_.resize(place + kSlots);
    last = &last_[place];
    if (last->set && last->size == s.size() &&
        std::memcmp(out_.text_.data() + last->offset, s.data(), s.size()) == 0) {
      n.text.offset = last->offset;
      n.text.id = last->id;
      n.ascii = last->ascii;
      return true;
    }
  }
  if (!size32(out_.text_.size(), n.text.offset)) return false;
  n.ascii = all_ascii(s);
  n.text.id = static_cast<std::uint32_t>(out_.string_count_++);
  out_.text_.append(s);
  if (last) *last = Last{n.text.offset, n.size, n.text.id, n.ascii, true};
  return true;
}

bool DocumentBuilder::value(std::size_t place) {
  auto& nodes = out_.nodes_;
  switch (r_.peek()) {
    case Peek::String: {
      std::string_view s;
      if (!r_.read_string_view(s)) return false;
      Document::Node n;
      n.tag = Document::Tag::String;
      if (!size32(s.size(), n.size) || !string(s, n, place)) return false;
      nodes.push_back(n);
      return true;
    }
    case Peek::Number:
      return number();
    case Peek::Array: {
      std::size_t at = nodes.size();
      nodes.emplace_back().tag = Document::Tag::Array;
      if (!r_.begin_seq()) return false;
      std::size_t count = 0;
      bool keyed = place != kNoPlace && place % kSlots == 0;
      while (r_.next_element()) {
        std::size_t at_place = keyed && count + 1 < kSlots ? place + 1 + count : kNoPlace;
        if (!value(at_place)) return r_.abort_seq();
        ++count;
      }
      if (!r_.ok() || !size32(count, nodes[at].size)) return false;
      nodes[at].span = nodes.size() - at;
      return true;
    }
    case Peek::Object:
      return object();
    default: {
      // null, true, false, or whatever the reader reports as an error.
      Value v;
      if (!r_.read_value(v)) return false;
      Document::Node n;
      if (const bool* b = v.if_bool()) n.tag = *b ? Document::Tag::True : Document::Tag::False;
      nodes.push_back(n);
      return true;
    }
  }
}

bool DocumentBuilder::number() {
  std::size_t start = r_.offset();
  Document::Node n;
  // An integer of more digits than any 64-bit one: read without converting,
  // so that its length is bounded only by the body's.
  if (exact_ && integer_digits(source_.substr(start)) > 20) {
    if (!r_.skip_value()) return false;
    return big_integer(start, n);
  }
  Value v;
  if (!r_.read_value(v)) return false;
  if (const auto* u = v.if_u64()) {
    n.tag = Document::Tag::U64;
    n.u = *u;
  } else if (const auto* i = v.if_i64()) {
    n.tag = Document::Tag::I64;
    n.i = *i;
  } else {
    std::string_view literal = source_.substr(start, r_.offset() - start);
    // "-0" is an integer literal, but held as a float (it has a sign an int
    // lacks); other integers here lie beyond both 64-bit ranges.
    if (exact_ && literal != "-0" && integer_literal(literal)) return big_integer(start, n);
    n.tag = Document::Tag::F64;
    n.f = *v.if_f64();
  }
  out_.nodes_.push_back(n);
  return true;
}

bool DocumentBuilder::big_integer(std::size_t start, Document::Node& n) {
  std::string_view literal = source_.substr(start, r_.offset() - start);
  n.tag = Document::Tag::BigInt;
  if (!size32(literal.size(), n.size) || !size32(out_.text_.size(), n.text.offset)) return false;
  out_.text_.append(literal);
  out_.text_.push_back('\0');
  out_.nodes_.push_back(n);
  return true;
}

bool DocumentBuilder::object() {
  auto& nodes = out_.nodes_;
  std::size_t at = nodes.size();
  nodes.emplace_back().tag = Document::Tag::Object;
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
    Document::Node k;
    k.tag = Document::Tag::Key;
    k.size = id;
    nodes.push_back(k);
    if (!value(static_cast<std::size_t>(id) * kSlots)) {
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
void DocumentBuilder::plan(Level& level, std::size_t base) {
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
void DocumentBuilder::reorder(std::size_t at, std::size_t base, const std::vector<std::uint32_t>& order) {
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

Document::Document() { nodes_.emplace_back(); }

bool read_document(Reader& r, Document& out, bool exact_integers) {
  out.nodes_.clear();
  out.text_.clear();
  out.keys_.clear();
  out.string_count_ = 0;
  // A first guess of the room needed, to spare most regrowth of big values.
  if (r.peek() == Peek::Array || r.peek() == Peek::Object) {
    std::size_t rest = r.source().size() - r.offset();
    out.nodes_.reserve(rest / 16);
    out.text_.reserve(rest / 2);
  }
  DocumentBuilder b(r, out, exact_integers);
  if (b.value()) return true;
  out.nodes_.assign(1, Document::Node{});
  return false;
}

namespace {

// Builds the tree of the value at `at` and moves `at` past it.
Value tree(const Document& d, std::size_t& at) {
  using Tag = Document::Tag;
  const Document::Node& n = d.nodes()[at++];
  switch (n.tag) {
    case Tag::Null: return Value();
    case Tag::False: return Value(false);
    case Tag::True: return Value(true);
    case Tag::U64: return Value(n.u);
    case Tag::I64: return Value(n.i);
    case Tag::F64: return Value(n.f);
    case Tag::BigInt: return Value(std::strtod(d.c_str_at(n), nullptr));
    case Tag::String: return Value(std::string(d.string_at(n)));
    case Tag::Array: {
      Value::Array a;
      a.reserve(n.size);
      for (std::size_t i = 0; i < n.size; ++i) a.push_back(tree(d, at));
      return Value(std::move(a));
    }
    case Tag::Object: {
      Value::Object o;
      for (std::size_t i = 0; i < n.size; ++i) {
        const std::string& key = d.keys()[d.nodes()[at++].size];
        o.emplace_hint(o.end(), key, tree(d, at));
      }
      return Value(std::move(o));
    }
    case Tag::Key: break;
  }
  return Value();
}

}  // namespace

Value Document::to_value() const {
  std::size_t at = 0;
  return tree(*this, at);
}

}  // namespace velmora::json
