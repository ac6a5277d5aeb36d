// The reader's message of a withheld reply keeps its words and drops every
// value it quotes from the reply.
#include <gtest/gtest.h>

#include <string>

#include "core/records_support.hpp"

namespace velmora {
namespace {

TEST(WithoutQuotedValues, DropsTheValueAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(invalid type: string "s3cr\"et", expected i64)", "invalid type: string, expected i64"},
      {R"(invalid value: string "x", expected one of)", "invalid value: string, expected one of"},
      {"invalid type: integer `918273645501`, expected a string", "invalid type: integer, expected a string"},
      {"invalid value: integer `-2147483649`, expected i32", "invalid value: integer, expected i32"},
      {"invalid type: floating point `1.5`, expected i64", "invalid type: floating point, expected i64"},
      {"invalid type: boolean `true`, expected a string", "invalid type: boolean, expected a string"},
      // A variant name may hold backquotes and even the words that follow it.
      {"unknown variant `a`, expected `b` x`, expected one of `webhook`, `s3`",
       "unknown variant, expected one of `webhook`, `s3`"},
      {"unknown variant `sec`ret`, there are no variants", "unknown variant, there are no variants"},
      // Nothing quoted from the reply: unchanged.
      {"missing field `password`", "missing field `password`"},
      {"duplicate field `token`", "duplicate field `token`"},
      {"invalid type: map, expected a string", "invalid type: map, expected a string"},
      {"EOF while parsing a string", "EOF while parsing a string"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_quoted_values(in), out) << in;
}

TEST(WithoutQuotedValues, AnUnendedValueIsDroppedToTheEnd) {
  EXPECT_EQ(without_quoted_values("invalid type: string \"abc"), "invalid type: string");
  EXPECT_EQ(without_quoted_values("invalid type: integer `12"), "invalid type: integer");
}

TEST(WithheldDecode, OnePlaceholderAndNoQuotedValue) {
  SdkError e = withheld_decode("invalid type: string \"s3cret\", expected i64 at line 1 column 9");
  EXPECT_EQ(e.which(), SdkError::Case::Decode);
  EXPECT_EQ(e.message(), "invalid type: string, expected i64 at line 1 column 9");
  EXPECT_EQ(e.body(), kWithheldReply);
  // A failure found after the JSON read (an expiry) is withheld alike.
  EXPECT_EQ(withheld_decode("invalid expires_at timestamp").display(),
            std::string("Failed to decode response: invalid expires_at timestamp\nBody: ") + kWithheldReply);
}

}  // namespace
}  // namespace velmora
