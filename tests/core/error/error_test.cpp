/*
 * Checks the text SdkError::display produces for each error case, the numeric http_kind each case
 * reports, and the size of the status reason-phrase table. The parameterized Display suite pairs
 * each constructed error with its exact expected string. failure() builds the HttpFailure input
 * that the HTTP cases need.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

using velmora::HttpFailure;
using velmora::HttpKind;
using velmora::SdkError;
using velmora::UrlErrorKind;

namespace {

struct DisplayCase {
  const char* name;
  SdkError error;
  std::string expected;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class Display : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(Display, Text) { EXPECT_EQ(GetParam().error.display(), GetParam().expected); }

// A null url leaves has_url false, and display() then omits the "for url (...)" part, as
// http_plain expects.
HttpFailure failure(const char* phrase, const char* url, HttpKind kind) {
  HttpFailure f;
  f.phrase = phrase;
  if (url) {
    f.url = url;
    f.has_url = true;
  }
  f.kind = kind;
  return f;
}

// The cases pin details that are easy to break: only the password in a URL becomes *** while the
// user name stays, an unknown status (599) prints "<unknown status code>", and an empty decode
// body still ends in "\nBody: ".
INSTANTIATE_TEST_SUITE_P(
    AllCases, Display,
    ::testing::Values(
        DisplayCase{"http_url", SdkError::http(failure("error sending request", "https://h/v0/e?x=1", HttpKind::Other)),
                    "HTTP error: error sending request for url (https://h/v0/e?x=1)"},
        DisplayCase{"http_password_hidden",
                    SdkError::http(failure("error sending request", "https://u:pw@h:8/a?b", HttpKind::Connect)),
                    "HTTP error: error sending request for url (https://u:***@h:8/a?b)"},
        DisplayCase{"http_plain", SdkError::http(failure("builder error", nullptr, HttpKind::Other)),
                    "HTTP error: builder error"},
        DisplayCase{"api_404", SdkError::api(404, "not found"), "API error (status 404 Not Found): not found"},
        DisplayCase{"api_203", SdkError::api(203, "x"), "API error (status 203 Non Authoritative Information): x"},
        DisplayCase{"api_unknown", SdkError::api(599, "b"), "API error (status 599 <unknown status code>): b"},
        DisplayCase{"decode_empty_body", SdkError::decode("expected value at line 1 column 1", ""),
                    "Failed to decode response: expected value at line 1 column 1\nBody: "},
        DisplayCase{"invalid_url", SdkError::invalid_url(UrlErrorKind::RelativeUrlWithoutBase),
                    "Invalid URL: relative URL without a base"},
        DisplayCase{"invalid_url_cbab", SdkError::invalid_url(UrlErrorKind::SetHostOnCannotBeABaseUrl),
                    "Invalid URL: a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set"},
        DisplayCase{"config", SdkError::config("timeout_secs must be non-negative"),
                    "Configuration error: timeout_secs must be non-negative"},
        DisplayCase{"rpc", SdkError::rpc(-32601, "Method not found"),
                    "JSON-RPC error (code -32601): Method not found"},
        DisplayCase{"unsupported", SdkError::payment_unsupported("[]"),
                    "no supported payment option matched the selector; offered: []"},
        DisplayCase{"rejected_empty", SdkError::payment_rejected(402, ""),
                    "payment rejected by the gateway (status 402): "},
        DisplayCase{"indeterminate", SdkError::payment_indeterminate(),
                    "payment result indeterminate: request sent but response lost \xE2\x80\x94 do not blindly retry "
                    "(may have been charged)"}),
    [](const auto& info) { return std::string(info.param.name); });

// size() counts bytes, so a multi-byte character in the message adds more than one to the total.
TEST(SdkErrorTest, IndeterminateIs109Bytes) {
  EXPECT_EQ(SdkError::payment_indeterminate().display().size(), 109u);
}

// Timeout maps to 0, Connect to 1 and other HTTP failures to 2, while every non-HTTP error listed
// maps to 3.
TEST(SdkErrorTest, HttpKind) {
  EXPECT_EQ(SdkError::http(failure("error sending request", "u", HttpKind::Timeout)).http_kind(), 0);
  EXPECT_EQ(SdkError::http(failure("error sending request", "u", HttpKind::Connect)).http_kind(), 1);
  EXPECT_EQ(SdkError::http(failure("request or response body error", nullptr, HttpKind::Other)).http_kind(), 2);
  for (const auto& e : {SdkError::api(500, ""), SdkError::decode("", ""), SdkError::config(""),
                        SdkError::rpc(1, ""), SdkError::payment_indeterminate(),
                        SdkError::invalid_url(UrlErrorKind::EmptyHost)}) {
    EXPECT_EQ(e.http_kind(), 3);
  }
}

TEST(SdkErrorTest, ReasonPhraseTableHas62Codes) {
  int n = 0;
  // Every status from 100 to 999 is looked up, and a non-null phrase counts once, so n is the
  // number of codes the table knows.
  for (int s = 100; s < 1000; ++s) n += velmora::reason_phrase(static_cast<std::uint16_t>(s)) != nullptr;
  EXPECT_EQ(n, 62);
}

}  // namespace
