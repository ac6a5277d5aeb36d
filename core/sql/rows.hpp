// The rows of a query result. Each row is one JSON value, kept as read, in a
// flat pre-order form that a binding walks once to build its own objects:
//
//   - numbers keep their kind: U64 (0 to 2^64-1), I64 (negative, down to
//     -2^63), F64 (a fraction or an exponent, or the text -0), and BigInt for
//     an integer beyond both 64-bit ranges, which keeps its decimal text so
//     that it can become an exact integer;
//   - an object's entries follow in ascending byte order of their keys, each
//     key once (a repeated key keeps the value that came last); each entry is
//     a Key node followed by the nodes of its value;
//   - keys are interned: a Key node names an index into keys().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"

namespace velmora::sql {

class Rows {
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
      std::size_t offset;  // String, BigInt: start in text(); BigInt text is followed by '\0'
      std::size_t span;    // Array, Object: nodes of the whole value, this one included
    };
    Node() : u(0) {}
  };

  // Number of rows.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  const std::vector<Node>& nodes() const { return nodes_; }
  const std::string& text() const { return text_; }
  const std::vector<std::string>& keys() const { return keys_; }
  std::string_view string_at(const Node& n) const { return {text_.data() + n.offset, n.size}; }
  const char* c_str_at(const Node& n) const { return text_.data() + n.offset; }

 private:
  friend class RowsBuilder;
  friend bool read_rows(json::Reader& r, Rows& out);
  std::vector<Node> nodes_;
  std::string text_;
  std::vector<std::string> keys_;
  std::size_t count_ = 0;
};

// Reads a JSON array of rows (any JSON value per row).
bool read_rows(json::Reader& r, Rows& out);

}  // namespace velmora::sql
