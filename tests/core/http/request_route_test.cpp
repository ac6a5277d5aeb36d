// The route of a request: which proxy it takes after NO_PROXY, and the request
// target named for a URL with an empty query, by the proxy's kind and form.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/http/request_route.hpp"

namespace velmora::http::detail {
namespace {

struct MatchCase {
  const char* list;
  const char* host;
  bool bypass;
};

// Shown by its fields in test names and failures (not as raw bytes).
void PrintTo(const MatchCase& c, std::ostream* os) { *os << '"' << c.list << "\" for " << c.host; }

class NoProxy : public testing::TestWithParam<MatchCase> {};

TEST_P(NoProxy, NamesTheHostOrNot) {
  EXPECT_EQ(no_proxy_matches(GetParam().list, GetParam().host), GetParam().bypass)
      << '"' << GetParam().list << "\" for " << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, NoProxy,
    testing::Values(
        // Names: the host and its subdomains, on a label boundary, any case,
        // a leading "." or "*." and a trailing "." alike.
        MatchCase{"example.com", "example.com", true}, MatchCase{"example.com", "api.example.com", true},
        MatchCase{".example.com", "example.com", true}, MatchCase{".example.com", "a.b.example.com", true},
        MatchCase{"*.example.com", "api.example.com", true}, MatchCase{"EXAMPLE.com.", "example.com.", true},
        MatchCase{"example.com", "myexample.com", false}, MatchCase{"api.example.com", "example.com", false},
        MatchCase{"example.co", "example.com", false}, MatchCase{"example.com:8080", "example.com", false},
        // Separators: commas and blanks, in any number; "*" names every host.
        MatchCase{"other.example, example.com", "example.com", true},
        MatchCase{"other.example example.com", "example.com", true},
        MatchCase{" ,,other.example,\texample.com ,", "example.com", true}, MatchCase{"*", "example.com", true},
        MatchCase{"*", "[::1]", true}, MatchCase{"other.example,*", "127.0.0.1", true},
        MatchCase{"", "example.com", false}, MatchCase{" , ", "example.com", false},
        MatchCase{".", "example.com", false}, MatchCase{"*.", "example.com", false},
        // IPv4: the address, or its network with "/bits".
        MatchCase{"127.0.0.1", "127.0.0.1", true}, MatchCase{"127.0.0.2", "127.0.0.1", false},
        MatchCase{"127.0.0.0/8", "127.9.9.9", true}, MatchCase{"10.0.0.0/8", "127.0.0.1", false},
        MatchCase{"192.168.1.0/23", "192.168.0.7", true}, MatchCase{"192.168.2.0/23", "192.168.1.7", false},
        MatchCase{"0.0.0.0/0", "203.0.113.9", true}, MatchCase{"127.0.0.1/32", "127.0.0.1", true},
        MatchCase{"127.0.0.1/33", "127.0.0.1", false}, MatchCase{"127.0.0.1/x", "127.0.0.1", false},
        MatchCase{"127.0.0.1/", "127.0.0.1", false},
        // An address entry never names a host name, nor a name an address.
        MatchCase{"localhost", "127.0.0.1", false}, MatchCase{"0.0.1", "127.0.0.1", false},
        MatchCase{"127.0.0.1", "localhost", false},
        // IPv6, bracketed or not, alone or as a network.
        MatchCase{"::1", "[::1]", true}, MatchCase{"[::1]", "[::1]", true},
        MatchCase{"0:0::1", "[::1]", true}, MatchCase{"::2", "[::1]", false},
        MatchCase{"fd00::/8", "[fd12:3456::1]", true}, MatchCase{"[fd00::]/8", "[fd12::1]", true},
        MatchCase{"fd00::/9", "[fdff::1]", false}, MatchCase{"::/0", "[2001:db8::1]", true},
        MatchCase{"::1/129", "[::1]", false}, MatchCase{"127.0.0.1", "[::ffff:127.0.0.1]", false},
        MatchCase{"::1", "127.0.0.1", false}));

TEST(ProxyKind, ByTheSchemeLibcurlReads) {
  for (const char* p : {"http://proxy:3128", "HTTP://proxy:3128", "https://proxy:3128", "proxy:3128", "proxy",
                        "127.0.0.1:3128", "user:pw@proxy:3128", "[::1]:3128"}) {
    EXPECT_EQ(proxy_kind(p), ProxyKind::Http) << p;
  }
  for (const char* p : {"socks://h:1080", "socks4://h:1080", "socks4a://h", "socks5://h", "SOCKS5H://h:1080"}) {
    EXPECT_EQ(proxy_kind(p), ProxyKind::Socks) << p;
  }
  for (const char* p : {"ftp://h:21", "socks6://h", "file:///x"}) {
    EXPECT_EQ(proxy_kind(p), ProxyKind::Other) << p;
  }
}

url::Url parsed(const char* text) {
  auto u = url::Url::parse(text);
  EXPECT_TRUE(u.ok()) << text;
  return std::move(u).value();
}

TEST(RequestTarget, FromTheParsedUrlWithoutUserinfoOrFragment) {
  struct {
    const char* url;
    const char* origin;
    const char* absolute;
  } cases[] = {
      {"http://user:secret@h.example/kv/lists?", "/kv/lists?", "http://h.example/kv/lists?"},
      {"http://h.example:80/kv/lists?#frag", "/kv/lists?", "http://h.example/kv/lists?"},
      {"http://H.Example:8080/a/../kv?", "/kv?", "http://h.example:8080/kv?"},
      {"http://[::1]:9/x?", "/x?", "http://[::1]:9/x?"},
      {"https://u@h.example:443?", "/?", "https://h.example/?"},
      {"http://h.example/s?limit=1&cursor=a+b", "/s?limit=1&cursor=a+b", "http://h.example/s?limit=1&cursor=a+b"},
      {"http://h.example/s", "/s", "http://h.example/s"},
  };
  for (const auto& c : cases) {
    const url::Url u = parsed(c.url);
    EXPECT_EQ(request_target(u, false), c.origin) << c.url;
    EXPECT_EQ(request_target(u, true), c.absolute) << c.url;
  }
}

struct RouteCase {
  const char* name;
  const char* url;
  ProxySettings proxy;
  const char* want_proxy;
  const char* want_target;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Route : public testing::TestWithParam<RouteCase> {};

TEST_P(Route, ProxyAfterNoProxyAndTheTargetsForm) {
  const RouteCase& c = GetParam();
  const RequestRoute r = request_route(c.proxy, c.url);
  EXPECT_STREQ(r.proxy, c.want_proxy);
  EXPECT_STREQ(r.no_proxy, "");  // the bypass is decided here, never again by libcurl
  EXPECT_EQ(r.target, c.want_target);
  EXPECT_EQ(r.target.find("secret"), std::string::npos);
}

constexpr const char* kUrl = "http://user:secret@127.0.0.1:8080/kv/lists?";
constexpr const char* kAbsolute = "http://127.0.0.1:8080/kv/lists?";
constexpr const char* kOrigin = "/kv/lists?";

INSTANTIATE_TEST_SUITE_P(
    Roads, Route,
    testing::Values(
        RouteCase{"NoProxy", kUrl, {}, "", kOrigin},
        RouteCase{"HttpProxy", kUrl, {"http://p:3128", "", "", ""}, "http://p:3128", kAbsolute},
        RouteCase{"ProxyWithoutScheme", kUrl, {"p:3128", "", "", ""}, "p:3128", kAbsolute},
        RouteCase{"HttpsProxy", kUrl, {"https://p:3128", "", "", ""}, "https://p:3128", kAbsolute},
        RouteCase{"AllProxy", kUrl, {"", "", "http://p:3128", ""}, "http://p:3128", kAbsolute},
        RouteCase{"OtherSchemesProxyOnly", kUrl, {"", "http://p:3128", "", ""}, "", kOrigin},
        RouteCase{"Socks5", kUrl, {"socks5://p:1080", "", "", ""}, "socks5://p:1080", kOrigin},
        RouteCase{"Socks5h", kUrl, {"", "", "socks5h://p:1080", ""}, "socks5h://p:1080", kOrigin},
        RouteCase{"Socks4", kUrl, {"socks4://p:1080", "", "", ""}, "socks4://p:1080", kOrigin},
        RouteCase{"Socks4a", kUrl, {"socks4a://p:1080", "", "", ""}, "socks4a://p:1080", kOrigin},
        RouteCase{"NoProxyNamesTheHost", kUrl, {"http://p:3128", "", "", "127.0.0.1"}, "", kOrigin},
        RouteCase{"NoProxyNamesItsNetwork", kUrl, {"http://p:3128", "", "", "localhost 127.0.0.0/8"}, "", kOrigin},
        RouteCase{"NoProxyStar", kUrl, {"http://p:3128", "", "", "*"}, "", kOrigin},
        RouteCase{"NoProxyNamesAnother", kUrl, {"http://p:3128", "", "", "localhost,127.0.0.2"}, "http://p:3128",
                  kAbsolute},
        RouteCase{"HttpsThroughATunnel", "https://u:secret@h.example/kv/lists?", {"", "http://p:3128", "", ""},
                  "http://p:3128", "/kv/lists?"},
        RouteCase{"HttpsBypassed", "https://h.example/s?", {"", "http://p:3128", "", "example.com,h.example"}, "",
                  "/s?"},
        RouteCase{"Ipv6Bypassed", "http://[::1]:9/s?", {"http://p:3128", "", "", "::1"}, "", "/s?"},
        RouteCase{"Ipv6Proxied", "http://[::1]:9/s?", {"http://p:3128", "", "", "::2"}, "http://p:3128",
                  "http://[::1]:9/s?"},
        RouteCase{"DefaultPortLeftOut", "http://secret@h.example:80/s?#f", {"http://p", "", "", ""}, "http://p",
                  "http://h.example/s?"},
        // A query with pairs, or none: libcurl builds the target itself.
        RouteCase{"QueryWithPairs", "http://h.example/s?limit=1", {"http://p", "", "", ""}, "http://p", ""},
        RouteCase{"NoQuery", "http://h.example/s", {"http://p", "", "", "h.example"}, "", ""},
        RouteCase{"QuestionMarkInTheFragmentOnly", "http://h.example/s#a?", {"http://p", "", "", ""}, "http://p",
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RouteOfAUrlOurParserRefuses, KeepsLibcurlsChoices) {
  const ProxySettings p{"http://p:3128", "", "", "h.example"};
  const RequestRoute r = request_route(p, "http://exa mple/s?");
  EXPECT_STREQ(r.proxy, "http://p:3128");
  EXPECT_STREQ(r.no_proxy, "h.example");
  EXPECT_EQ(r.target, "");
}

}  // namespace
}  // namespace velmora::http::detail
