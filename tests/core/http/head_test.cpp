#include "core/http/head.hpp"
#include "core/http/curl_quirks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::http::detail {
namespace {

using namespace std::string_literals;

TEST(HeadLine, EndsWithALineFeedAndHoldsNoControlByte) {
  EXPECT_EQ(head_line("Name: v\r\n"), "Name: v");
  EXPECT_EQ(head_line("Name: v\n"), "Name: v");
  EXPECT_EQ(head_line("\r\n"), "");
  EXPECT_EQ(head_line("\n"), "");
  EXPECT_EQ(head_line("Name: a\tb \xc3\xa9\r\n"), "Name: a\tb \xc3\xa9");
  for (const std::string& bad : {"Name: v"s, "Name: v\r"s, ""s, "Name: a\0b\r\n"s, "\0\0\0\n"s, "Name: a\rb\r\n"s,
                                "Name: v\r\r\n"s, "Name: \x1b\r\n"s, "Name: \x7f\r\n"s}) {
    EXPECT_FALSE(head_line(bad)) << testing::PrintToString(bad);
  }
}

TEST(StatusOf, HttpOneZeroOrOneOneSpaceThreeDigits) {
  EXPECT_EQ(status_of("HTTP/1.1 200 OK", false), 200);
  EXPECT_EQ(status_of("HTTP/1.0 404 Not Found", false), 404);
  EXPECT_EQ(status_of("HTTP/1.1 204", false), 204);
  EXPECT_EQ(status_of("HTTP/1.1 100 ", false), 100);
  EXPECT_EQ(status_of("HTTP/1.1 599 x", false), 599);
  EXPECT_EQ(status_of("HTTP/1.1 600 Odd", false), 600);
  EXPECT_EQ(status_of("HTTP/1.0 700", false), 700);
  EXPECT_EQ(status_of("HTTP/1.1 999 ", false), 999);
  EXPECT_EQ(status_of("HTTP/2 999 ", true), 999);
  EXPECT_EQ(status_of("HTTP/2 200 ", true), 200);
  for (const char* bad : {"HTTP/HTTP/1.1 200 OK", "HTTP/ 200 OK", "HTTP/1.9 200 OK", "HTTP/2 200 ", "http/1.1 200 OK",
                          "HTTP/1.1  200 OK", "HTTP/1.1 2000 OK", "HTTP/1.1 1000", "HTTP/1.1 9999 x", "HTTP/1.1 20 OK",
                          "HTTP/1.1 20x OK", "HTTP/1.1 099 Low", "HTTP/1.1 000", "HTTP/1.1", "", " HTTP/1.1 200 OK",
                          "HTTP/1.1\t200 OK", "HTTP/3 200 "}) {
    EXPECT_EQ(status_of(bad, false), 0) << bad;
  }
  EXPECT_EQ(status_of("HTTP/2.0 200 ", true), 0);
}

TEST(FieldOf, ATokenAColonAndTheValueWithoutItsSpaces) {
  auto f = field_of("Content-Length: \t 12 \t");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "content-length");
  EXPECT_EQ(f->second, "12");
  f = field_of("x-empty:");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->second, "");
  EXPECT_TRUE(field_of("A!#$%&'*+-.^_`|~9:v"));
  for (const char* bad : {"garbage", ": v", "Name : v", " Name: v", "Na(me): v", "HTTP/1.1 200 OK", "N\xc3\xa9: v"}) {
    EXPECT_FALSE(field_of(bad)) << bad;
  }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(ContentLength, OneNumberOrInvalid) {
  struct Case {
    Fields fields;
    std::optional<std::uint64_t> value;
    bool invalid;
  };
  const std::uint64_t big = 9223372036854775807ULL;
  const Case cases[] = {
      {{}, std::nullopt, false},
      {{{"content-type", "x"}}, std::nullopt, false},
      {{{"content-length", "37"}}, 37, false},
      {{{"content-length", "0"}}, 0, false},
      {{{"content-length", "37"}, {"content-length", "37"}}, 37, false},
      {{{"content-length", "37 ,\t37"}}, 37, false},
      {{{"content-length", "000037"}, {"content-length", "37"}}, 37, false},
      {{{"content-length", "00000000000000000000000037"}}, 37, false},
      {{{"content-length", "9223372036854775807"}}, big, false},
      {{{"content-length", "9223372036854775808"}}, std::nullopt, true},
      {{{"content-length", "99999999999999999999"}}, std::nullopt, true},
      {{{"content-length", "37"}, {"content-length", "41"}}, std::nullopt, true},
      {{{"content-length", "37"}, {"content-length", "0000000000000000041"}}, std::nullopt, true},
      {{{"content-length", "37, 41"}}, std::nullopt, true},
      {{{"content-length", "37"}, {"content-length", "+41"}}, std::nullopt, true},
      {{{"content-length", "+37"}}, std::nullopt, true},
      {{{"content-length", "-1"}}, std::nullopt, true},
      {{{"content-length", "37 x"}}, std::nullopt, true},
      {{{"content-length", "37, x"}}, std::nullopt, true},
      {{{"content-length", "37,"}}, std::nullopt, true},
      {{{"content-length", ""}}, std::nullopt, true},
      {{{"content-length", "0x25"}}, std::nullopt, true},
      {{{"content-length", "3 7"}}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    const Length l = content_length(c.fields);
    const std::string shown = c.fields.empty() ? "(none)" : c.fields.back().second;
    EXPECT_EQ(l.value, c.value) << shown;
    EXPECT_EQ(l.invalid, c.invalid) << shown;
  }
}

TEST(CurlQuirks, DropsTheRestOfAReadAfterANulLineBefore8_5) {
  struct Case {
    unsigned version;
    bool drops, counted;
  };
  const Case cases[] = {
      {0x074a00, true, true},   // 7.74.0, Debian 11
      {0x075801, true, true},   // 7.88.1, Debian 12
      {0x080000, true, true},   // 8.0.0: a response read as 7.88.1 reads it
      {0x080201, true, true},   // 8.2.1
      {0x080400, true, true},   // 8.4.0
      {0x080500, false, false}, // 8.5.0: a head is read by byte counts
      {0x080e01, false, false}, // 8.14.1, Debian 13
      {0x081500, false, false}, // 8.21.0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(curl_quirks(c.version).drops_after_nul_line, c.drops) << std::hex << c.version;
    EXPECT_EQ(curl_quirks(c.version).drops_counted, c.counted) << std::hex << c.version;
  }
}

}  // namespace
}  // namespace velmora::http::detail
