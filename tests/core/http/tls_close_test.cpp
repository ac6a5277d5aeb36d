/*
 * Checks two helpers. tls_in_use_is decides, from a TLS version string like curl_version_info's,
 * whether the backend in use is exactly the given OpenSSL. watch_tls_close attaches a shared
 * record to an SSL_CTX. The parameter table spells out the rule: bracketed names never match, the
 * single unbracketed name must equal ours exactly, and an empty string or an unclosed bracket
 * matches nothing.
 */
#include "core/http/tls_close.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace velmora::http::detail {
namespace {

// Neighbouring releases, and a longer number that begins with these digits, must not match this.
constexpr std::string_view kOurs = "OpenSSL/3.0.19";

struct Case {
  const char* name;
  std::string_view named;  // curl_version_info's ssl_version
  bool ours;
};

// Makes gtest print a case as its quoted version string.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.named << '"'; }

class TlsInUse : public testing::TestWithParam<Case> {};

TEST_P(TlsInUse, OnlyTheUnbracketedNameCountsAndItMustBeOurOpenSsl) {
  EXPECT_EQ(tls_in_use_is(GetParam().named, kOurs), GetParam().ours) << GetParam().named;
}

INSTANTIATE_TEST_SUITE_P(
    Names, TlsInUse,
    testing::Values(Case{"OurOpenSsl", "OpenSSL/3.0.19", true},
                    Case{"AnotherOpenSslRelease", "OpenSSL/3.0.17", false},
                    Case{"ALaterReleaseNamedLikeOurs", "OpenSSL/3.0.190", false},
                    Case{"OurOpenSslInUseAfterIdleGnuTls", "(GnuTLS/3.7.9) OpenSSL/3.0.19", true},
                    Case{"GnuTlsInUseBeforeIdleOpenSsl", "GnuTLS/3.7.9 (OpenSSL/3.0.19)", false},
                    Case{"WolfSslInUseBeforeIdleOpenSsl", "wolfSSL/5.5.4 (OpenSSL/3.0.19)", false},
                    Case{"OurOpenSslInUseBetweenIdleOnes", "(wolfSSL/5.5.4) (GnuTLS/3.7.9) OpenSSL/3.0.19", true},
                    Case{"NoneInUse", "(GnuTLS/3.7.9) (OpenSSL/3.0.19)", false},
                    Case{"WolfSsl", "wolfSSL/5.5.4", false},
                    Case{"GnuTls", "GnuTLS/3.7.9", false},
                    Case{"Empty", "", false},
                    Case{"AnUnclosedBracket", "(GnuTLS/3.7.9 OpenSSL/3.0.19", false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// An empty name of ours matches nothing, not even an empty string.
TEST(TlsInUse, NothingCountsForAnEmptyNameOfOurs) {
  EXPECT_FALSE(tls_in_use_is("", ""));
  EXPECT_FALSE(tls_in_use_is("(GnuTLS/3.7.9)", ""));
}

// libcurl makes an SSL_CTX per TLS connection, each given a record: the
// SSL_CTX's end must free it, or every connection leaks one.
TEST(WatchTlsClose, TheRecordGoesWithItsSslCtx) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  std::shared_ptr<TlsClose> record = watch_tls_close(ctx);
  ASSERT_NE(record, nullptr);
  // Watching the same SSL_CTX again returns the same record, not a second one.
  EXPECT_EQ(watch_tls_close(ctx), record);
  const std::weak_ptr<TlsClose> held = record;
  record.reset();
  // The SSL_CTX still holds the record after the caller drops its pointer. The record is freed
  // only with the SSL_CTX.
  EXPECT_FALSE(held.expired());
  SSL_CTX_free(ctx);
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace velmora::http::detail
