// A JSON value read for handing over whole: a flat pre-order list of nodes
// that costs no allocation per value, which a binding walks once to build
// its own objects. Results that are not modelled as records (JSON-RPC
// results, SQL rows, error data) are read into it.
//
//   - numbers keep their kind: U64 (0 to 2^64-1), I64 (negative, down to
//     -2^63), F64 (a fraction or an exponent, the text -0, or an integer
//     beyond both 64-bit ranges) and, only when the reader is asked for exact
//     integers, BigInt for an integer beyond both ranges, which keeps its
//     decimal text;
//   - an object's entries follow in ascending byte order of their keys, each
//     key once (a repeated key keeps the value that came last); each entry is
//     a Key node followed by the nodes of its value;
//   - keys are interned: a Key node names an index into keys();
//   - a string equal to the one read last at the same place (the value of the
//     same key, or one of the first elements of an array under it) shares
//     that string's id and text.
//
// The reader's rules hold as for every other value: its messages and
// positions, and its nesting limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"

namespace velmora::json {

class Value;

class Document {
 public:
  enum class Tag : std::uint8_t { Null, False, True, U64, I64, F64, BigInt, String, Array, Object, Key };

  struct Node {
    Tag tag = Tag::Null;
    bool ascii = false;  // String: every byte is below 0x80
    // String, BigInt: byte length. Array: elements. Object: entries. Key: index into keys().
    std::uint32_t size = 0;
    union {
      std::uint64_t u;
      std::int64_t i;
      double f;
      // String, BigInt: start in text() (BigInt text is followed by '\0').
      // String: strings that share an id (see above) share one text, and a
      // binding may make one object for all of them; ids run from 0 to
      // string_count() - 1.
      struct {
        std::uint32_t offset;
        std::uint32_t id;
      } text;
      std::size_t span;  // Array, Object: nodes of the whole value, this one included
    };
    Node() : u(0) {}
  };

  // A document holding JSON null.
  Document();

  const std::vector<Node>& nodes() const { return nodes_; }
  const Node& root() const { return nodes_.front(); }
  const std::string& text() const { return text_; }
  const std::vector<std::string>& keys() const { return keys_; }
  std::string_view string_at(const Node& n) const { return {text_.data() + n.text.offset, n.size}; }
  const char* c_str_at(const Node& n) const { return text_.data() + n.text.offset; }
  std::size_t string_count() const { return string_count_; }
  bool is_null() const { return nodes_.size() == 1 && nodes_[0].tag == Tag::Null; }

  // The same value as a tree, for code that looks into a result (a BigInt
  // becomes the nearest float, an infinity beyond the float range).
  Value to_value() const;

 private:
  friend class DocumentBuilder;
  friend bool read_document(Reader& r, Document& out, bool exact_integers);
  std::vector<Node> nodes_;
  std::string text_;
  std::vector<std::string> keys_;
  std::size_t string_count_ = 0;
};

// Reads one value. With `exact_integers`, integers beyond both 64-bit ranges
// keep their digits (any length) instead of becoming floats.
bool read_document(Reader& r, Document& out, bool exact_integers = false);
inline bool read(Reader& r, Document& out) { return read_document(r, out, false); }

}  // namespace velmora::json
