/*
 * Checks the JSON Value model and Writer. Text is parsed into a Value and written back in
 * canonical form with sorted keys, and the tests cover kinds, equality, pointer lookup, escaping,
 * float formatting, streamed structure and round trips. The parse helper records a failed parse as
 * a non-fatal expectation and still returns the Value, so each test carries on to its later
 * checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/json.hpp"

using velmora::json::from_text;
using velmora::json::to_canonical;
using velmora::json::to_text;
using velmora::json::Value;
using velmora::json::Writer;

namespace {

Value parse(std::string_view text) {
  Value v;
  auto err = from_text(text, v);
  EXPECT_FALSE(err) << text << ": " << (err ? err->display() : "");
  return v;
}

// Keys are ordered as byte comparisons would order them, so an uppercase key precedes lowercase
// ones and a key starting with a byte above 0x7F sorts last; nested objects are sorted too.
TEST(JsonValue, KeysSortedAndLaterDuplicateWins) {
  EXPECT_EQ(to_canonical(parse("{\"b\": 1, \"a\": [true, null, 1.5]}")),
            "{\"a\":[true,null,1.5],\"b\":1}");
  EXPECT_EQ(to_canonical(parse("{\"z\":{\"y\":1,\"x\":{\"b\":[],\"a\":{}}},\"\xC3\xA9\":0,\"B\":0}")),
            "{\"B\":0,\"z\":{\"x\":{\"a\":{},\"b\":[]},\"y\":1},\"\xC3\xA9\":0}");
  // The later "a" replaces the earlier one even though it changes from a number to an object.
  EXPECT_EQ(to_canonical(parse("{\"a\":1,\"a\":{\"x\":2}}")), "{\"a\":{\"x\":2}}");
}

// Integers within u64 range read as U64, negatives within i64 range read as I64, and one past
// either bound falls back to F64; an exponent or a minus zero also forces F64. For example,
// 18446744073709551616 is 2^64, one over the u64 maximum, so it is kept as a double and written as
// 1.8446744073709552e19.
TEST(JsonValue, NumberKinds) {
  struct Case {
    const char* text;
    Value::Kind kind;
    const char* written;
  };
  const Case cases[] = {
      {"18446744073709551615", Value::Kind::U64, "18446744073709551615"},
      {"-9223372036854775808", Value::Kind::I64, "-9223372036854775808"},
      {"18446744073709551616", Value::Kind::F64, "1.8446744073709552e19"},
      {"-9223372036854775809", Value::Kind::F64, "-9.223372036854776e18"},
      {"1e2", Value::Kind::F64, "100.0"},
      {"-0", Value::Kind::F64, "-0.0"},
      {"-0.0", Value::Kind::F64, "-0.0"},
      {"0.1", Value::Kind::F64, "0.1"},
  };
  for (const auto& c : cases) {
    Value v = parse(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(to_canonical(v), c.written) << c.text;
  }
  // 2^64 is exactly representable as a double, so no precision is lost.
  EXPECT_EQ(*parse("18446744073709551616").if_f64(), 18446744073709551616.0);
}

TEST(JsonValue, Equality) {
  EXPECT_EQ(Value(1), Value(std::uint64_t{1}));
  EXPECT_EQ(Value(std::int64_t{-1}), parse("-1"));
  // An integer and a double of the same value compare unequal.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(parse("{\"a\":[1,\"x\",null]}"),
            Value(Value::Object{{"a", Value(Value::Array{Value(1), Value("x"), Value()})}}));
  EXPECT_NE(parse("[1,2]"), parse("[2,1]"));
}

TEST(JsonValue, Pointer) {
  Value v = parse("{\"result\":{\"value\":[10,{\"a/b\":1,\"m~n\":2,\"\":3}]},\"methodDetails\":{\"chainId\":8453}}");
  auto at = [&](std::string_view p) { return v.pointer(p); };
  // The empty pointer yields the root itself, compared by address.
  EXPECT_EQ(at(""), &v);
  EXPECT_EQ(*at("/result/value/0"), Value(10));
  EXPECT_EQ(*at("/result/value/1/a~1b"), Value(1));
  EXPECT_EQ(*at("/result/value/1/m~0n"), Value(2));
  // A trailing slash addresses the empty key.
  EXPECT_EQ(*at("/result/value/1/"), Value(3));
  EXPECT_EQ(*at("/methodDetails/chainId"), Value(8453));
  // Each of these misses: no leading slash, a leading zero or plus sign, an index past the end, a
  // negative index, an absent key, a step into a number, and an index beyond u64.
  for (const char* missing : {"result", "/result/value/01", "/result/value/+1", "/result/value/2",
                              "/result/value/-1", "/result/missing", "/result/value/0/x",
                              "/result/value/18446744073709551616"}) {
    EXPECT_EQ(at(missing), nullptr) << missing;
  }
}

TEST(JsonWriter, Escaping) {
  EXPECT_EQ(to_text(std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9 \xE2\x80\xA8")),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9 \xE2\x80\xA8\"");
  // The length constructor is needed because a NUL inside a C string literal would end it.
  EXPECT_EQ(to_text(std::string(1, '\0')), "\"\\u0000\"");
}

// Integral values keep a ".0". Plain digits run up to 1e15 and exponents start at 1e16, while
// small numbers stay plain down to 0.00001 and switch to an exponent at 1e-6; NaN and infinity
// become null.
TEST(JsonWriter, Floats) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e100, "1e100"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(to_text(d), want);
}

// The Writer adds the commas and colons itself; raw inserts its text unchanged, and an empty
// optional writes null.
TEST(JsonWriter, Structure) {
  Writer w;
  w.begin_object();
  w.key("name");
  w.string("w");
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.key("list");
  w.begin_array();
  w.i64(-1);
  w.u64(18446744073709551615ULL);
  w.boolean(false);
  w.null();
  w.begin_array();
  w.end_array();
  w.raw("{\"r\":1}");
  w.end_array();
  w.key("k");
  velmora::json::write(w, std::optional<std::int32_t>{});
  w.end_object();
  EXPECT_EQ(w.str(),
            "{\"name\":\"w\",\"empty\":{},\"list\":[-1,18446744073709551615,false,null,[],{\"r\":1}],"
            "\"k\":null}");
  EXPECT_EQ(to_text(std::vector<std::string>{"a", "b"}), "[\"a\",\"b\"]");
  // std::map iterates in key order, so the output is sorted.
  EXPECT_EQ(to_text(std::map<std::string, bool>{{"b", true}, {"a", false}}), "{\"a\":false,\"b\":true}");
}

// Writing canonically and parsing again must give an equal Value, including escaped control
// characters and the largest double.
TEST(JsonWriter, RoundTrip) {
  const char* texts[] = {
      "{\"a\":[1,-2,3.25,\"x\\ny\",true,false,null,{}],\"b\":{\"c\":[]}}",
      "[\"\\u0000\\u001f\\\"\\\\\",1e-7,1.7976931348623157e308]",
  };
  for (const char* t : texts) {
    Value v = parse(t);
    EXPECT_EQ(parse(to_canonical(v)), v) << t;
  }
}

}  // namespace
