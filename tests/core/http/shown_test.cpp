// The header byte check and the form of a credential-carrying URL in messages.
#include <gtest/gtest.h>

#include <string>

#include "core/http/header_value.hpp"
#include "core/http/url_shown.hpp"

namespace velmora::http {
namespace {

// CR, LF, NUL, 0x01 and 0x7F are each refused, including a CR LF that would start a new header
// line. Tab, an empty value and bytes from 0x80 up pass.
TEST(HeaderValue, ControlBytesOtherThanTabAreRefused) {
  EXPECT_TRUE(valid_header_value(""));
  EXPECT_TRUE(valid_header_value("Bearer a.b-c_d~e\tf"));
  EXPECT_TRUE(valid_header_value("caf\xC3\xA9"));  // bytes from 0x80 pass as they are
  for (const std::string& bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3),
                                 std::string("a\x01"), std::string("a\x7F"), std::string("\r\nX-Injected: 1")}) {
    EXPECT_FALSE(valid_header_value(bad)) << bad;
  }
}

// Path, query, fragment and user info are dropped, and the default port is written out (443 for
// https). Text that does not parse keeps none of its content, only the suffix.
TEST(UrlWithoutSecrets, KeepsSchemeHostAndPortOnly) {
  // Every result ends in this fixed suffix after the host and port.
  const char* e = "/\xE2\x80\xA6";
  EXPECT_EQ(url_without_secrets("https://node.example/v2/tok-123?key=abc#f"), std::string("https://node.example:443") + e);
  EXPECT_EQ(url_without_secrets("http://127.0.0.1:8545/tok"), std::string("http://127.0.0.1:8545") + e);
  EXPECT_EQ(url_without_secrets("http://user:pw@[::1]:9/x"), std::string("http://[::1]:9") + e);
  EXPECT_EQ(url_without_secrets("https://h.example"), std::string("https://h.example:443") + e);
  EXPECT_EQ(url_without_secrets("not a url with tok-123"), "\xE2\x80\xA6");
}

}  // namespace
}  // namespace velmora::http
