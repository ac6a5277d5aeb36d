/*
 * Checks the JSON reader through from_text and error_of: the exact error messages with their line
 * and column, the depth limit, full checking of skipped values, typed reads into numbers, strings,
 * containers and optionals, lossy UTF-8 repair, and enum reading. Lines count from 1. The column
 * is the number of characters consumed on the current line when the error is raised, so an error
 * right after a newline is at column 0. The tests expect "<ok>" from error_of when a read
 * succeeds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "core/json/json.hpp"
#include "records.hpp"

using velmora::json::from_text;
using velmora::json::Value;

namespace {

using jt::Case;
using jt::error_of;

// Builds depth opening brackets followed by as many closing ones, wrapped in prefix and suffix.
// For example, nested(2) is "[[]]".
std::string nested(int depth, std::string_view prefix = "", std::string_view suffix = "") {
  return std::string(prefix) + std::string(depth, '[') + std::string(depth, ']') +
         std::string(suffix);
}

TEST(JsonSyntax, MessagesAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"<html>", "expected value at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"a\":\n  [1,\n   }", "expected value at line 3 column 4"},
  };
  // "1." and "1e" run out of input, so they report EOF. "1.a" and "1ex" hit a bad character
  // instead and report an invalid number.
  for (const auto& c : cases) EXPECT_EQ(error_of<Value>(c.text), c.message) << c.text;
}

// 127 nested arrays read and 128 fail at the 128th bracket. 100000 opening brackets fail at that
// same column, so the limit stops reading before the rest is scanned.
TEST(JsonSyntax, RecursionLimit) {
  EXPECT_EQ(error_of<Value>(nested(127)), "<ok>");
  EXPECT_EQ(error_of<Value>(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of<Value>(std::string(100000, '[')),
            "recursion limit exceeded at line 1 column 128");
  // Skipped values count too: the record is level 1.
  EXPECT_EQ(error_of<jt::Pagination>(
                nested(126, "{\"x\":", ",\"total\":1,\"limit\":2,\"offset\":3}")),
            "<ok>");
  // The object is level 1 and the 127 arrays under x make 128 levels, one too many. The error
  // column 132 is the 5 characters of {"x": plus 127 brackets.
  EXPECT_EQ(error_of<jt::Pagination>(nested(127, "{\"x\":", "}")),
            "recursion limit exceeded at line 1 column 132");
  std::string deep_objects = "{\"x\":";
  for (int i = 0; i < 200; ++i) deep_objects += "{\"k\":";
  // Each {"k": is 5 characters. The outer object and 126 inner ones fill the 127 levels, so the
  // 127th inner brace fails at 5 + 126 * 5 + 1.
  EXPECT_EQ(error_of<jt::Pagination>(deep_objects),
            "recursion limit exceeded at line 1 column " + std::to_string(5 + 126 * 5 + 1));
}

// Pagination has no field x, so its value is skipped but still checked. The skipper words some
// faults differently from the value reader. A trailing comma is "expected value" in an array and
// "key must be a string" in an object. "1." fails as an invalid number because the next character
// is seen.
TEST(JsonSyntax, SkippedValuesAreChecked) {
  const Case cases[] = {
      {"{\"x\":[1,],\"total\":1}", "expected value at line 1 column 9"},
      {"{\"x\":{\"a\":1,},\"total\":1}", "key must be a string at line 1 column 13"},
      {"{\"x\":1.}", "invalid number at line 1 column 8"},
      {"{\"x\":-}", "invalid number at line 1 column 7"},
      {"{\"x\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"{\"x\":\"a\x02\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"{\"x\":{\"a\" 1}}", "expected `:` at line 1 column 11"},
      {"{\"x\":[}", "expected value at line 1 column 7"},
      {"{\"x\":[1}", "expected `,` or `]` at line 1 column 8"},
      {"{\"x\":{", "EOF while parsing an object at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<jt::Pagination>(c.text), c.message) << c.text;
  // Numbers too large for a double are fine when skipped.
  EXPECT_EQ(error_of<jt::Pagination>(
                "{\"x\":1e999,\"y\":\"\\uDC00\",\"total\":1,\"limit\":2,\"offset\":3}"),
            "<ok>");
}

// "Invalid type" means the JSON kind does not fit the target. "Invalid value" means the kind fits
// but the number is outside the type's range. Scalar errors sit after the value. Sequence and map
// errors sit at the opening bracket, before it is counted, so "[1]" is at column 0 and " {}" at
// column 1.
TEST(JsonTyped, InvalidTypeAndValue) {
  EXPECT_EQ(error_of<std::string>("5"), "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(error_of<std::string>("null"), "invalid type: null, expected a string at line 1 column 4");
  EXPECT_EQ(error_of<std::string>("[1]"), "invalid type: sequence, expected a string at line 1 column 0");
  EXPECT_EQ(error_of<std::string>(" {}"), "invalid type: map, expected a string at line 1 column 1");
  EXPECT_EQ(error_of<std::string>("-7"), "invalid type: integer `-7`, expected a string at line 1 column 2");
  EXPECT_EQ(error_of<std::string>("nul"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(error_of<std::int32_t>("\"x\""), "invalid type: string \"x\", expected i32 at line 1 column 3");
  EXPECT_EQ(error_of<std::int32_t>("\"a\\\"b\\n\\u0007\\u00ad\\u0301\""),
            "invalid type: string \"a\\\"b\\n\\u{7}\\u{ad}\\u{301}\", expected i32 at line 1 column 26");
  EXPECT_EQ(error_of<std::int32_t>("3000000000"),
            "invalid value: integer `3000000000`, expected i32 at line 1 column 10");
  EXPECT_EQ(error_of<std::int32_t>("-3000000000"),
            "invalid value: integer `-3000000000`, expected i32 at line 1 column 11");
  EXPECT_EQ(error_of<std::int64_t>("1.5"),
            "invalid type: floating point `1.5`, expected i64 at line 1 column 3");
  // A number with a fraction or an exponent is a float even when it is whole. i64 refuses it, and
  // the message prints 1e2 as 100.0.
  EXPECT_EQ(error_of<std::int64_t>("5.0"),
            "invalid type: floating point `5.0`, expected i64 at line 1 column 3");
  EXPECT_EQ(error_of<std::int64_t>("1e2"),
            "invalid type: floating point `100.0`, expected i64 at line 1 column 3");
  EXPECT_EQ(error_of<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // One past the u64 maximum is read as a float, so this is a type error, unlike the range error
  // for 9223372036854775808 above.
  EXPECT_EQ(error_of<std::int64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 20");
  EXPECT_EQ(error_of<std::int64_t>("true"), "invalid type: boolean `true`, expected i64 at line 1 column 4");
  // -1 has the right kind but lies below u64's range, so it is an invalid value.
  EXPECT_EQ(error_of<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(error_of<bool>("0"), "invalid type: integer `0`, expected a boolean at line 1 column 1");
  EXPECT_EQ(error_of<bool>("\"true\""), "invalid type: string \"true\", expected a boolean at line 1 column 6");
  EXPECT_EQ(error_of<std::vector<std::string>>("null"),
            "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(error_of<std::vector<std::string>>("[\"a\",1]"),
            "invalid type: integer `1`, expected a string at line 1 column 6");
  EXPECT_EQ((error_of<std::map<std::string, std::int32_t>>("[]")),
            "invalid type: sequence, expected a map at line 1 column 0");
}

// from_text returns an error only on failure, so EXPECT_FALSE marks a read that succeeded. Each
// integer type takes its exact limit.
TEST(JsonTyped, Values) {
  std::int32_t i32 = 0;
  EXPECT_FALSE(from_text("-2147483648", i32));
  EXPECT_EQ(i32, std::numeric_limits<std::int32_t>::min());
  std::int64_t i64 = 0;
  EXPECT_FALSE(from_text(" -9223372036854775808 ", i64));
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  std::uint64_t u64 = 0;
  EXPECT_FALSE(from_text("18446744073709551615", u64));
  EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
  // "-0" is the float -0.0, so no integer field takes it.
  auto neg_zero = from_text("-0", u64);
  ASSERT_TRUE(neg_zero);
  EXPECT_EQ(neg_zero->display(), "invalid type: floating point `-0.0`, expected u64 at line 1 column 2");
  // i64 refuses -0 too. EXPECT_TRUE here means an error came back.
  EXPECT_TRUE(from_text("-0", i64));
  std::string s;
  // Escapes decode to UTF-8, and the surrogate pair joins into one four-byte character.
  EXPECT_FALSE(from_text("\"a\\u00e9\\uD83D\\uDE00\\/\\t\"", s));
  EXPECT_EQ(s, "a\xC3\xA9\xF0\x9F\x98\x80/\t");
  std::optional<std::string> opt = "x";
  EXPECT_FALSE(from_text("null", opt));
  // Reading null into an optional that held "x" empties it.
  EXPECT_FALSE(opt.has_value());
  std::map<std::string, std::int32_t> m;
  // The repeated key b keeps its last value, 3.
  EXPECT_FALSE(from_text("{\"b\":1,\"a\":2,\"b\":3}", m));
  EXPECT_EQ(m, (std::map<std::string, std::int32_t>{{"a", 2}, {"b", 3}}));
}

// Decimal text must round to the nearest double. 9007199254740993 lies halfway between two doubles
// and goes to the even one, 9007199254740992. Too small an exponent underflows to zero. A long
// digit string is rounded as a whole.
TEST(JsonTyped, FloatsRoundCorrectly) {
  const std::pair<const char*, double> cases[] = {
      {"0.1", 0.1},
      {"1", 1.0},
      {"-0.0", -0.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
      {"9007199254740993.0", 9007199254740992.0},
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"0.30000000000000004441", 0.30000000000000004},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e99999999999999999999999999999", 0.0 /* unused */},
  };
  for (const auto& [text, want] : cases) {
    double d = 0;
    auto err = from_text(text, d);
    // A huge exponent fails rather than giving infinity. The column is 12 here, as for the shorter
    // 1e99999999999, so the error is raised partway through the exponent.
    if (std::string_view(text).starts_with("1e9999")) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->display(), "number out of range at line 1 column 12");
      continue;
    }
    ASSERT_FALSE(err) << text << ": " << err->display();
    EXPECT_EQ(d, want) << text;
    // EXPECT_EQ counts -0.0 and 0.0 as equal, so the sign is compared separately.
    EXPECT_EQ(std::signbit(d), std::signbit(want)) << text;
  }
}

// to_text_lossy puts the three-byte replacement sequence in place of invalid bytes. A cut-off but
// valid prefix, such as \xF0\x9F\x98, becomes one replacement. In the two- and three-byte cases,
// each byte that cannot continue a valid sequence at its place becomes its own replacement.
TEST(JsonText, InvalidUtf8BecomesReplacement) {
  using velmora::json::to_text_lossy;
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii text", "plain ascii text"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98x", "\xEF\xBF\xBDx"},
      {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"0123456789\x80", "0123456789\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_text_lossy(in), want);
  std::string s;
  // Repaired text then reads as a JSON string, with the replacement kept.
  EXPECT_FALSE(from_text(to_text_lossy("\"a\xFF" "b\""), s));
  EXPECT_EQ(s, "a\xEF\xBF\xBD" "b");
}

// read_enum takes either a bare string naming a variant or a one-key object whose value is null,
// and writes the matched name's index to idx. The message lists the names as "one of" for three,
// "a or b" for two, and the bare name for one.
TEST(JsonEnum, NamesAndMessages) {
  using velmora::json::Reader;
  static constexpr std::string_view kRegion[] = {"usa_east", "europe_central", "asia_east"};
  static constexpr std::string_view kProduct[] = {"stream", "webhook"};
  static constexpr std::string_view kSingle[] = {"only"};
  auto run = [](std::string_view text, const std::string_view* names, std::size_t n,
                std::size_t& idx) -> std::string {
    Reader r(text);
    if (velmora::json::read_enum(r, names, n, idx) && r.finish()) return "<ok>";
    return r.take_error().display();
  };
  // idx starts at 9, so the checks below show that a successful read overwrote it.
  std::size_t idx = 9;
  EXPECT_EQ(run("\"asia_east\"", kRegion, 3, idx), "<ok>");
  EXPECT_EQ(idx, 2u);
  EXPECT_EQ(run(" {\"webhook\" : null } ", kProduct, 2, idx), "<ok>");
  EXPECT_EQ(idx, 1u);
  const Case cases[] = {
      {"\"mars\"", "unknown variant `mars`, expected one of `usa_east`, `europe_central`, `asia_east` at line 1 column 6"},
      {"\"Stream\"", "unknown variant `Stream`, expected `stream` or `webhook` at line 1 column 8"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"{\"x\":null}", "unknown variant `x`, expected `stream` or `webhook` at line 1 column 4"},
      {"{\"stream\":1}", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {"{\"stream\":null,\"a\":1}", "expected value at line 1 column 14"},
      {"{}", "expected value at line 1 column 2"},
  };
  // Only "mars" is read against the three region names. The other cases use the two product names,
  // so an extra key, an empty object, 5 or null each fail at the first character that does not
  // fit.
  for (const auto& c : cases) {
    const bool region = std::string_view(c.text) == "\"mars\"";
    EXPECT_EQ(run(c.text, region ? kRegion : kProduct, region ? 3 : 2, idx), c.message) << c.text;
  }
  EXPECT_EQ(run("\"x\"", kSingle, 1, idx), "unknown variant `x`, expected `only` at line 1 column 3");

  // enum_from_name checks a plain name and gives the same message, without a position.
  auto err = velmora::json::enum_from_name("", kRegion, 3, idx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->display(),
            "unknown variant ``, expected one of `usa_east`, `europe_central`, `asia_east`");
  EXPECT_FALSE(velmora::json::enum_from_name("webhook", kProduct, 2, idx));
  EXPECT_EQ(idx, 1u);
}

}  // namespace
