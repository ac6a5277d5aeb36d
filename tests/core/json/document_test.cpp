#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/document.hpp"
#include "core/json/json.hpp"

using velmora::json::Document;
using velmora::json::from_text;
using velmora::json::Reader;
using velmora::json::to_canonical;
using velmora::json::Value;

namespace {

// The outcome of reading `text` whole: the canonical text of the value, or
// the reader's message with its position.
std::string as_value(std::string_view text) {
  Value v;
  if (auto err = from_text(text, v)) return "error: " + err->display();
  return to_canonical(v);
}

std::string as_document(std::string_view text, bool exact = false) {
  Reader r(text);
  Document d;
  if (read_document(r, d, exact) && r.finish()) return to_canonical(d.to_value());
  return "error: " + r.take_error().display();
}

// A document is read by every rule of the value reader: the same values,
// and the same message at the same position for every fault.
TEST(JsonDocument, ReadsAsTheValueReaderDoes) {
  const std::string deep(127, '['), deep_end(127, ']');
  const std::vector<std::string> texts = {
      "null", " true ", "false", "0", "-0", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1.5e3", "1e400", "-1e-400", "\"a\\u00e9\\n\"",
      "[]", "{}", "[1,[2,[3,{}]],\"x\"]", "{\"b\":1,\"a\":{\"d\":[],\"c\":null}}",
      "{\"a\":1,\"a\":{\"x\":2},\"b\":0}", "[{\"b\":1,\"a\":2},{\"a\":3,\"b\":4},{\"c\":5},{\"b\":6,\"a\":7}]",
      "[{\"k\":\"v\"},{\"k\":\"v\"},{\"k\":\"w\"},{\"k\":\"v\"}]", "[[\"t\",\"u\"],[\"t\",\"u\"]]",
      deep + deep_end, "[" + deep + deep_end + "]", "", "  ", "[", "{\"a\":", "{\"a\" 1}", "[1,]",
      "{\"a\":1,}", "[1 2]", "nul", "01", "1.", "\"\\x\"", "\"a", "[1] x", "{1:2}", "\"\\ud800\"",
      std::string("\"a\x01\""),
  };
  for (const auto& t : texts) EXPECT_EQ(as_document(t), as_value(t)) << t;
}

TEST(JsonDocument, ExactIntegersKeepTheirDigits) {
  const std::string big(401, '7');
  const std::string text = "[" + big + ",-" + big + ",18446744073709551616,18446744073709551615,-0,1.5]";
  Reader r(text);
  Document d;
  ASSERT_TRUE(read_document(r, d, true) && r.finish());
  std::vector<std::string> digits;
  std::vector<Document::Tag> tags;
  for (const auto& n : d.nodes()) {
    tags.push_back(n.tag);
    if (n.tag == Document::Tag::BigInt) digits.emplace_back(d.c_str_at(n), n.size);
  }
  using T = Document::Tag;
  EXPECT_EQ(tags, (std::vector<T>{T::Array, T::BigInt, T::BigInt, T::BigInt, T::U64, T::F64, T::F64}));
  EXPECT_EQ(digits, (std::vector<std::string>{big, "-" + big, "18446744073709551616"}));
  // Without exact integers a number beyond the float range is an error.
  EXPECT_EQ(as_document("[" + big + "]"), "error: number out of range at line 1 column 402");
}

TEST(JsonDocument, EqualStringsAtOnePlaceShareAnId) {
  Reader r(R"([{"h":"x","t":["e","a"]},{"h":"x","t":["e","b"]},{"h":"y","g":"x"},{"h":"x"}])");
  Document d;
  ASSERT_TRUE(read_document(r, d) && r.finish());
  std::vector<std::pair<std::string, std::uint32_t>> strings;
  for (const auto& n : d.nodes()) {
    if (n.tag == Document::Tag::String) strings.emplace_back(std::string(d.string_at(n)), n.text.id);
  }
  // In node order (keys sorted): x e a | x e b | g:x h:y | h:x
  ASSERT_EQ(strings.size(), 9u);
  EXPECT_EQ(strings[0].second, strings[3].second);  // "x" under "h", one object after the other
  EXPECT_EQ(strings[1].second, strings[4].second);  // "e", the first element of both arrays
  EXPECT_NE(strings[2].second, strings[5].second);  // "a" and "b"
  EXPECT_NE(strings[6].second, strings[0].second);  // "x" under another key: an id of its own
  EXPECT_NE(strings[8].second, strings[0].second);  // "h" was "y" in between
  for (const auto& [text, id] : strings) EXPECT_LT(id, d.string_count()) << text;
}

}  // namespace
