// Expiry timestamps to Unix seconds: the accepted forms, the lenient carries
// of out-of-range fields, and the texts that fail (overflow included).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "core/admin/tooling_access.hpp"

namespace velmora::admin {
namespace {

struct Case {
  const char* text;
  std::int64_t unix;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << "\" -> " << c.unix; }

// A case's name: its position, then its text with every character outside
// [A-Za-z0-9] as '_' (test names allow nothing else).
template <class Info>
std::string text_name(const Info& info, const char* text) {
  std::string n = std::to_string(info.index) + "_";
  for (const char* p = text; *p != '\0'; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}
const auto kAcceptName = [](const auto& info) { return text_name(info, info.param.text); };
const auto kRefuseName = [](const auto& info) { return text_name(info, info.param); };

class Rfc3339Accepts : public ::testing::TestWithParam<Case> {};

TEST_P(Rfc3339Accepts, GivesUnixSeconds) {
  auto r = parse_rfc3339_to_unix(GetParam().text);
  ASSERT_TRUE(r.ok()) << GetParam().text << ": " << r.error().display();
  EXPECT_EQ(r.value(), GetParam().unix) << GetParam().text;
}

constexpr std::int64_t k2024 = 1704067200;  // 2024-01-01T00:00:00Z

INSTANTIATE_TEST_SUITE_P(Forms, Rfc3339Accepts, ::testing::Values(
    Case{"2024-01-01T00:00:00Z", k2024},
    Case{"1970-01-01T00:00:00Z", 0},
    Case{"1969-12-31T23:59:59Z", -1},
    Case{"2025-01-01T00:00:00Z", 1735689600},
    Case{"2025-01-01T05:30:00+05:30", 1735689600},
    Case{"2024-01-01T05:30:00+05:30", k2024},
    Case{"2023-12-31T19:00:00-05:00", k2024},
    Case{"2024-01-01T00:00:00.999999Z", k2024},        // fraction dropped, not rounded
    Case{"2025-01-01T00:00:00.999Z", 1735689600},
    Case{"2024-01-01T00:00Z", k2024},                  // seconds optional
    Case{"2024-01-01T00:00:xxZ", k2024},               // unreadable seconds count as 0
    Case{"2024-01-01T00:00:Z", k2024},
    Case{"2024-01-01T10:00:00", k2024 + 36000},        // no zone: UTC
    Case{"2024-01-01T10:00:30z", k2024 + 36000},       // lower-case z is no zone
    Case{"2024-01-01T10:00:00+01:00Z", k2024 + 36000}, // the final Z wins
    Case{"+2024-01-01T00:00:00Z", k2024},
    Case{"2024-01-01-07T00:00:00Z", k2024},            // fourth date piece ignored
    Case{"2024-01-01T00:00:00:59Z", k2024},            // fourth clock piece ignored
    Case{"2024-01-01T00:00:00+99:99", k2024 - 99 * 3600 - 99 * 60}), kAcceptName);

INSTANTIATE_TEST_SUITE_P(Carries, Rfc3339Accepts, ::testing::Values(
    Case{"2024-13-01T00:00:00Z", 1735689600},          // January 2025
    Case{"2024-02-30T00:00:00Z", 1709251200},          // 2024-03-01
    Case{"2024-00-01T00:00:00Z", k2024 - 31 * 86400},  // December 2023
    Case{"2024-01-00T00:00:00Z", k2024 - 86400},
    Case{"2024-01-01T24:00:00Z", k2024 + 86400},
    Case{"2024-01-01T00:61:00Z", k2024 + 61 * 60},
    Case{"0000-03-01T00:00:00Z", -62162035200},
    Case{"0000-01-01T00:00:00Z", -62167219200},        // the era before year 0
    Case{"2100-03-01T00:00:00Z", 4107542400},          // a century that is no leap year
    Case{"2000-02-29T00:00:00Z", 951782400}), kAcceptName);

class Rfc3339Refuses : public ::testing::TestWithParam<const char*> {};

TEST_P(Rfc3339Refuses, WithTheTimestampAsBody) {
  std::string text = GetParam();
  auto r = parse_rfc3339_to_unix(text);
  ASSERT_FALSE(r.ok()) << text;
  EXPECT_EQ(r.error().which(), SdkError::Case::Decode);
  EXPECT_EQ(r.error().message(), "invalid expires_at timestamp");
  EXPECT_EQ(r.error().body(), text);
  EXPECT_EQ(r.error().display(),
            "Failed to decode response: invalid expires_at timestamp\nBody: " + text);
}

INSTANTIATE_TEST_SUITE_P(Texts, Rfc3339Refuses, ::testing::Values(
    "", "2024-01-01 00:00:00Z", "2024-01-01t00:00:00Z", " 2024-01-01T00:00:00Z",
    "2024-01T00:00:00Z", "2024-01-01T10Z", "2024-01-01T:00Z", "2024-01-01T00:00:00+0530",
    "2024-01-01T00:00:00+05:30:00", "2024-01-01T00:00:00+:30", "2024-01-01T00:00:00-05:xx",
    "2024-+-01T00:00:00Z", "2024-1 -01T00:00:00Z", "-2024-01-01T00:00:00Z",
    "2024-01-01T0x:00:00Z", "2024-01-01T00:+:00Z"), kRefuseName);

// Values that only absurd inputs reach: the arithmetic fails instead of wrapping.
INSTANTIATE_TEST_SUITE_P(Overflow, Rfc3339Refuses, ::testing::Values(
    "9223372036854775808-01-01T00:00:00Z",
    "9223372036854775807-01-01T00:00:00Z",
    "2024-9223372036854775807-01T00:00:00Z",
    "2024-01-9223372036854775807T00:00:00Z",
    "2024-01-01T9223372036854775807:00:00Z",
    "2024-01-01T00:9223372036854775807:00Z",
    "2024-01-01T00:00:9223372036854775807Z",
    "2024-01-01T00:00:00+9223372036854775807:00",
    "2024-01-01T00:00:00-3000000000000000:00",
    "106751991167300-01-01T00:00:00Z"), kRefuseName);

}  // namespace
}  // namespace velmora::admin
