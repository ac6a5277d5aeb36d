/*
 * Checks record reading through jt's test types and a local Tagged record. A record reads from an
 * object by key or from an array by position. Unknown keys are skipped, missing required fields
 * and repeated keys are errors, and optional or defaulted fields may be absent. Once a Reader has
 * failed, every later read on it fails too, and take_error returns the first error.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"
#include "records.hpp"

using velmora::json::from_text;

namespace {

using jt::Case;
using jt::error_of;

TEST(JsonRecord, PaginationObjectAndArrayForms) {
  jt::Pagination p;
  // total is 10000000000, beyond i32 and read as i64, while limit is i32 and refuses 3000000000
  // below.
  ASSERT_FALSE(from_text("{\"total\":10000000000,\"limit\":10,\"offset\":0}", p));
  EXPECT_EQ(p.total, 10000000000);
  EXPECT_EQ(p.limit, 10);
  ASSERT_FALSE(from_text(" [25, 10, 0]\n", p));
  EXPECT_EQ(p.total, 25);
  EXPECT_EQ(p.limit, 10);
  EXPECT_EQ(p.offset, 0);
  // Unknown keys are skipped whatever they hold, also repeatedly; keys are case-sensitive.
  ASSERT_FALSE(from_text(
      "{\"x\":{\"a\":[1,{\"b\":null}]},\"total\":1,\"x\":\"\\u00e9\",\"limit\":2,\"offset\":3,\"x\":-1.5e3}", p));
  EXPECT_EQ(p.offset, 3);

  const Case cases[] = {
      {"{\"limit\":3000000000}", "invalid value: integer `3000000000`, expected i32 at line 1 column 19"},
      {"{\"offset\":1}", "missing field `total` at line 1 column 12"},
      {"{}", "missing field `total` at line 1 column 2"},
      {"{ \"limit\":1 , \"offset\":2 }", "missing field `total` at line 1 column 26"},
      {"{\"TOTAL\":1,\"limit\":2,\"offset\":3}", "missing field `total` at line 1 column 32"},
      {"[25,10]", "invalid length 2, expected struct Pagination with 3 elements at line 1 column 7"},
      {"[25]", "invalid length 1, expected struct Pagination with 3 elements at line 1 column 4"},
      {"[25,10,0,1]", "trailing characters at line 1 column 10"},
      {"[25,10,0,]", "trailing comma at line 1 column 10"},
      {"[25,10,0", "EOF while parsing a list at line 1 column 8"},
      {"[25 10]", "expected `,` or `]` at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct Pagination at line 1 column 1"},
      {"null", "invalid type: null, expected struct Pagination at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Pagination at line 1 column 3"},
      {"{\"total\":1,\"total\":2}", "duplicate field `total` at line 1 column 18"},
      {"{\"total\":null,\"total\":2}", "invalid type: null, expected i64 at line 1 column 13"},
      {"{\"total\":1,\"total\" :2}", "duplicate field `total` at line 1 column 19"},
      {"{\"total\":1,\"limit\":2,\"offset\":3} {}", "trailing characters at line 1 column 34"},
      {"{\"total\":1,\"limit\":2,\"offset\":3,}", "trailing comma at line 1 column 33"},
      {"{\"total\":1.0}", "invalid type: floating point `1.0`, expected i64 at line 1 column 12"},
      {"{\"total\":1", "EOF while parsing an object at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // An object missing a field fails at its closing brace, once all keys are seen. A repeated key
  // is reported right after the key and any whitespace, before its colon. A bad first value fails
  // before the repetition is seen, as in the null case.
  for (const auto& c : cases) EXPECT_EQ(error_of<jt::Pagination>(c.text), c.message) << c.text;
}

TEST(JsonRecord, EnvelopeOptionalFields) {
  jt::Envelope e;
  // An optional field given null stays empty, just as when it is absent.
  ASSERT_FALSE(from_text("{\"data\":null,\"error\":\"boom\"}", e));
  EXPECT_FALSE(e.data);
  EXPECT_EQ(e.error, "boom");
  ASSERT_FALSE(from_text("{}", e));
  EXPECT_FALSE(e.data);
  EXPECT_FALSE(e.error);
  // In the array form the nested Pagination can itself be an array, and null leaves error empty.
  ASSERT_FALSE(from_text("[[1,2,3],null]", e));
  ASSERT_TRUE(e.data);
  EXPECT_EQ(e.data->offset, 3);

  const Case cases[] = {
      {"[null]", "invalid length 1, expected struct Envelope with 2 elements at line 1 column 6"},
      {"{\"data\":{\"total\":1}}", "missing field `limit` at line 1 column 19"},
      {"{\"data\":1}", "invalid type: integer `1`, expected struct Pagination at line 1 column 9"},
      {"{\"data\":[1,2,3],\"data\":null}", "duplicate field `data` at line 1 column 22"},
      {"{\"data\":null,\"data\":null}", "duplicate field `data` at line 1 column 19"},
      {"{\"error\":5}", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"[1,2]", "invalid type: integer `1`, expected struct Pagination at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<jt::Envelope>(c.text), c.message) << c.text;
}

// Listing's data may be absent from an object but may not be null. In the array form, a
// two-element array leaves active at its default.
TEST(JsonRecord, DefaultsAndLengths) {
  jt::Listing l;
  ASSERT_FALSE(from_text("{}", l));
  EXPECT_TRUE(l.data.empty());
  EXPECT_FALSE(l.total);
  EXPECT_FALSE(l.active);
  ASSERT_FALSE(from_text("[[\"a\"],null]", l));
  EXPECT_EQ(l.data, std::vector<std::string>{"a"});
  EXPECT_FALSE(l.active);
  ASSERT_FALSE(from_text("[[\"a\",\"b\"],5,true]", l));
  EXPECT_EQ(l.total, 5);
  EXPECT_TRUE(l.active);

  EXPECT_EQ(error_of<jt::Listing>("[]"),
            "invalid length 1, expected struct Listing with 3 elements at line 1 column 2");
  EXPECT_EQ(error_of<jt::Listing>("{\"data\":null}"),
            "invalid type: null, expected a sequence at line 1 column 12");
  EXPECT_EQ(error_of<jt::Listing>("{\"active\":null}"),
            "invalid type: null, expected a boolean at line 1 column 14");
  EXPECT_EQ(error_of<jt::Listing>("{\"data\":[\"a\",2]}"),
            "invalid type: integer `2`, expected a string at line 1 column 14");
  // One has a single field: an empty array is too short, and a second element is trailing
  // characters.
  EXPECT_EQ(error_of<jt::One>("[]"),
            "invalid length 0, expected struct One with 1 element at line 1 column 2");
  EXPECT_EQ(error_of<jt::One>("[\"a\",\"b\"]"), "trailing characters at line 1 column 6");
}

// The untagged-enum error takes the column where reading stood. It is after the closing brace or
// bracket when the bad value ends its record, and right after 1.5 when another key follows.
TEST(JsonRecord, VisitorErrorTakesPositionOfEnclosingValue) {
  const Case cases[] = {
      {"{\"id\":1.5 }", "data did not match any variant of untagged enum StringOrNum at line 1 column 11"},
      {"{\"id\":1.5, \"x\":1}", "data did not match any variant of untagged enum StringOrNum at line 1 column 9"},
      {"[true]", "data did not match any variant of untagged enum StringOrNum at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<jt::Picky>(c.text), c.message) << c.text;
  EXPECT_EQ(error_of<std::vector<jt::Picky>>("[{\"id\":\"a\"}, [1] ]"),
            "data did not match any variant of untagged enum StringOrNum at line 1 column 16");
}

// A field marked last_wins reads each repetition and keeps the last value;
// the other fields of the same record still refuse a repeated key.
struct Tagged {
  std::string id;
  std::int64_t n = 0;
};

// Reads Tagged through read_record. kFields gives each field's name and presence, and marks n as
// last_wins. The callback reads field i into the record passed as the void* context: id is
// required and n has a default.
bool read(velmora::json::Reader& r, Tagged& t) {
  using velmora::json::Presence;
  static constexpr velmora::json::FieldSpec kFields[] = {{"id", Presence::Required},
                                                          {"n", Presence::Default, true}};
  return r.read_record(
      "struct Tagged", kFields, 2,
      [](void* ctx, velmora::json::Reader& r, std::size_t i) {
        auto& o = *static_cast<Tagged*>(ctx);
        // Indices follow kFields order: 0 is id and 1 is n.
        return i == 0 ? r.read_string(o.id) : r.read_i64(o.n);
      },
      nullptr, &t);
}

TEST(JsonRecord, LastWinsFieldKeepsTheLastRepetition) {
  Tagged t;
  // n appears three times and keeps 3, and id, read once, is not affected.
  ASSERT_FALSE(from_text(R"({"n":1,"id":"a","n":2,"n":3})", t));
  EXPECT_EQ(t.id, "a");
  EXPECT_EQ(t.n, 3);
  const Case cases[] = {
      {R"({"n":1,"id":"a","id":"b"})", "duplicate field `id` at line 1 column 20"},
      // Each repetition is read by the field's own rules.
      {R"({"id":"a","n":1,"n":"x"})", "invalid type: string \"x\", expected i64 at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Tagged>(c.text), c.message) << c.text;
}

TEST(JsonRecord, ErrorIsSticky) {
  // The vector read fails on "x". After that, read_string and finish also fail, and the stored
  // error is still the first one, at column 7.
  velmora::json::Reader r("[1, \"x\"]");
  std::vector<std::int32_t> v;
  EXPECT_FALSE(velmora::json::read(r, v));
  std::string s;
  EXPECT_FALSE(r.read_string(s));
  EXPECT_FALSE(r.finish());
  EXPECT_EQ(r.take_error().display(), "invalid type: string \"x\", expected i32 at line 1 column 7");
}

}  // namespace
