#include "core/http/request_head.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/runtime/runtime.hpp"
#include "http/test_server.hpp"

namespace velmora::http::detail {
namespace {

using testsrv::Conn;
using testsrv::Request;
using testsrv::Server;

// The SDK's own defaults, as a client is given them.
const HeaderList kDefaults = {{"accept", "application/json"},
                              {"content-type", "application/json"},
                              {"user-agent", "velmora-sdk-test/1"},
                              {"x-api-key", "k"}};

struct Case {
  const char* name;
  const char* method;
  std::optional<std::string> body;
  HeaderList defaults;
  HeaderList own;
  std::string path;      // after the origin
  std::string userinfo;  // before the host, with its '@'
};

Case make(const char* name, const char* method, std::optional<std::string> body, HeaderList defaults,
          HeaderList own, std::string path = "/a/b?c=1", std::string userinfo = "") {
  return Case{name, method, std::move(body), std::move(defaults), std::move(own), std::move(path),
              std::move(userinfo)};
}

// Each request as libcurl writes it, counted beforehand: every header line
// it adds or leaves out, every form of one of ours.
class RequestHeadSize : public testing::TestWithParam<Case> {};

TEST_P(RequestHeadSize, CountsTheBytesLibcurlWrites) {
  const Case& k = GetParam();
  Server s([](Conn& c, const Request&) { c.respond(200, "{}"); });
  HttpClientOptions o;
  o.timeout_secs = 30;
  o.default_headers = k.defaults;
  auto client = HttpClient::create(std::move(o));
  ASSERT_TRUE(client.ok());
  HttpRequest rq;
  rq.method = k.method;
  rq.url = "http://" + k.userinfo + "127.0.0.1:" + std::to_string(s.port()) + k.path;
  rq.headers = k.own;
  rq.body = k.body;
  const std::size_t counted = request_head_size(rq, k.defaults, request_route(ProxySettings{}, rq.url));
  auto r = rt::block_on(client.value()->send(rq));
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(counted, s.requests()[0].head_size);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestHeadSize,
    testing::Values(make("Get", "GET", std::nullopt, kDefaults, {}),
                    make("OwnReplacesADefault", "GET", std::nullopt, kDefaults, {{"X-Api-Key", "own"}}),
                    make("EmptyValues", "GET", std::nullopt, {{"x-empty", ""}}, {{"x-own-empty", ""}}),
                    // left out of the request
                    make("BlankValues", "GET", std::nullopt, {{"x-blank", "   "}}, {{"x-own-blank", " \t "}}),
                    make("NoAcceptOfOurs", "GET", std::nullopt, {}, {}),
                    make("OwnHost", "GET", std::nullopt, kDefaults, {{"host", "example.test:1"}}),
                    make("Head", "HEAD", std::nullopt, kDefaults, {}),
                    make("DeleteWithoutBody", "DELETE", std::nullopt, kDefaults, {}),
                    make("PostWithoutBody", "POST", std::nullopt, kDefaults, {}),
                    make("PostWithoutContentType", "POST", std::string(12345, 'b'), {}, {}),
                    make("Put", "PUT", std::string("{}"), kDefaults, {}),
                    make("Patch", "PATCH", std::nullopt, kDefaults, {}),
                    make("DeleteWithBody", "DELETE", std::string("z"), kDefaults, {}),
                    make("OwnContentLength", "POST", std::string("12"), kDefaults, {{"content-length", "2"}}),
                    make("EmptyQuery", "GET", std::nullopt, kDefaults, {}, "/sets?"),
                    make("RootWithoutPath", "GET", std::nullopt, kDefaults, {}, ""),
                    make("Userinfo", "GET", std::nullopt, kDefaults, {}, "/x", "user:secret@"),
                    make("UserAlone", "GET", std::nullopt, kDefaults, {}, "/x", "a-longer-user-name@"),
                    // decoded by libcurl: a byte for each escape, a '%' without two hex digits kept
                    make("EscapedUserinfo", "GET", std::nullopt, kDefaults, {}, "/x", "us%65r:p%41ss%2%20w%3a@"),
                    make("UserinfoBesideOwnAuthorization", "GET", std::nullopt, kDefaults,
                         {{"authorization", "Bearer t"}}, "/x", "user:secret@")),
    [](const auto& info) { return std::string(info.param.name); });

// Sets environment variables for one scope, and puts back what was there.
class Env {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A client whose proxy for `var`'s scheme is `proxy`, read from the
// environment as a user's would be.
std::shared_ptr<HttpClient> client_through(const char* var, const std::string& proxy) {
  Env env;
  env.set(var, proxy);
  env.set("NO_PROXY", "");
  env.set("no_proxy", "");
  HttpClientOptions o;
  o.default_headers = kDefaults;
  return HttpClient::create(std::move(o)).value();
}

// Through an HTTP proxy: the URL whole, Proxy-Connection, and the proxy's
// credentials. The proxy answers itself.
TEST(RequestHeadSize, ThroughAnHttpProxyWithCredentials) {
  Server proxy([](Conn& c, const Request&) { c.respond(200, "{}"); });
  for (const char* credentials : {"", "someone:pass@", "someone@", "someone:pass%20word@"}) {
    const std::string text = std::string("http://") + credentials + "127.0.0.1:" + std::to_string(proxy.port());
    const std::shared_ptr<HttpClient> client = client_through("HTTP_PROXY", text);
    HttpRequest rq;
    rq.url = "http://203.0.113.9:81/p?q=1";
    ProxySettings p;
    p.http = text;
    const std::size_t counted = request_head_size(rq, kDefaults, request_route(p, rq.url));
    const std::size_t before = proxy.requests().size();
    auto r = rt::block_on(client->send(rq));
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(proxy.requests().size(), before + 1);
    EXPECT_EQ(counted, proxy.requests().back().head_size) << credentials;
  }
}

// The CONNECT of an https:// URL through an HTTP proxy: the proxy's
// credentials, decoded, and the server's host and port, twice. The proxy
// refuses the tunnel; its head is what is counted.
TEST(ConnectHeadSize, CountsTheBytesLibcurlWrites) {
  Server proxy([](Conn& c, const Request&) { c.respond(403, ""); });
  for (const char* credentials : {"", "someone:pass@", "someone@", "some%20one:pa%3Ass%zz@"}) {
    for (const char* origin : {"127.0.0.1:8443", "127.0.0.1", "[::1]:1"}) {
      const std::string text = std::string("http://") + credentials + "127.0.0.1:" + std::to_string(proxy.port());
      const std::shared_ptr<HttpClient> client = client_through("HTTPS_PROXY", text);
      HttpRequest rq;
      rq.url = std::string("https://") + origin + "/p?q=1";
      rq.headers = {{"x-own", std::string(1000, 'o')}};  // never in a CONNECT
      ProxySettings p;
      p.https = text;
      const std::size_t counted = connect_head_size(rq.url, request_route(p, rq.url));
      const std::size_t before = proxy.requests().size();
      auto r = rt::block_on(client->send(rq));
      ASSERT_FALSE(r.ok());
      ASSERT_EQ(proxy.requests().size(), before + 1);
      EXPECT_EQ(proxy.requests().back().method, "CONNECT");
      EXPECT_EQ(counted, proxy.requests().back().head_size) << credentials << " " << origin;
    }
  }
  // No CONNECT: a plain http:// URL (absolute form), no proxy, a SOCKS one.
  ProxySettings http_only;
  http_only.http = "http://127.0.0.1:1";
  EXPECT_EQ(connect_head_size("http://127.0.0.1:2/", request_route(http_only, "http://127.0.0.1:2/")), 0u);
  EXPECT_EQ(connect_head_size("https://127.0.0.1:2/", request_route(ProxySettings{}, "https://127.0.0.1:2/")), 0u);
  ProxySettings socks;
  socks.https = "socks5://127.0.0.1:1";
  EXPECT_EQ(connect_head_size("https://127.0.0.1:2/", request_route(socks, "https://127.0.0.1:2/")), 0u);
}

// The upload buffer a request gets, and the heads refused, by what the
// loaded libcurl does: a buffer only where a head may be cut and is longer
// than the default one, a refusal only past the longest head libcurl builds.
TEST(UploadBufferFor, SizedToTheLongestHeadWhereOneMayBeCut) {
  const std::string url = "http://127.0.0.1:1/x";
  HttpRequest rq;
  rq.url = url;
  const ProxySettings none;  // the route points into it
  const RequestRoute route = request_route(none, url);
  CurlQuirks cut;
  cut.bodiless_head_cut = true;
  cut.connect_head_cut = true;
  CurlQuirks tls_retry_cut;  // 8.10.0 to 8.15.x
  tls_retry_cut.bodiless_tls_retry_cut = true;
  const CurlQuirks whole;  // 8.7.0 to 8.8.x, and from 8.16.0
  struct Row {
    std::size_t pad;
    bool with_body;
  };
  for (const Row row : {Row{1000, false}, Row{70000, false}, Row{70000, true}, Row{900000, false}}) {
    rq.headers = {{"x-pad", std::string(row.pad, 'p')}};
    rq.body = row.with_body ? std::optional<std::string>("{}") : std::nullopt;
    const std::size_t head = request_head_size(rq, kDefaults, route);
    const std::size_t expected = !row.with_body && head > kUploadBufferDefault ? head : 0;
    EXPECT_EQ(upload_buffer_for(cut, rq, kDefaults, ProxySettings{}), expected) << row.pad;
    EXPECT_EQ(upload_buffer_for(tls_retry_cut, rq, kDefaults, ProxySettings{}), expected) << row.pad;
    EXPECT_EQ(upload_buffer_for(whole, rq, kDefaults, ProxySettings{}), 0u) << row.pad;
  }
  // The CONNECT's head, whatever the request.
  ProxySettings p;
  p.https = "http://user:" + std::string(90000, 'c') + "@127.0.0.1:1";
  rq.url = "https://127.0.0.1:2/x";
  rq.headers = {};
  rq.body = std::string("{}");
  const std::size_t connect = connect_head_size(rq.url, request_route(p, rq.url));
  EXPECT_GT(connect, kUploadBufferDefault);
  EXPECT_EQ(upload_buffer_for(cut, rq, kDefaults, p), connect);
  CurlQuirks from_8_4;
  from_8_4.bodiless_head_cut = true;
  EXPECT_EQ(upload_buffer_for(from_8_4, rq, kDefaults, p), 0u);
  EXPECT_EQ(upload_buffer_for(tls_retry_cut, rq, kDefaults, p), 0u);
  // Without a body, a request through that proxy: its own head alone.
  rq.body = std::nullopt;
  rq.headers = {{"x-pad", std::string(70000, 'p')}};
  const std::size_t head = request_head_size(rq, kDefaults, request_route(p, rq.url));
  EXPECT_GT(head, kUploadBufferDefault);
  EXPECT_EQ(upload_buffer_for(tls_retry_cut, rq, kDefaults, p), head);
  EXPECT_EQ(upload_buffer_for(cut, rq, kDefaults, p), std::max(head, connect));
}

TEST(HeadTooLong, PastTheLongestHeadLibcurlBuilds) {
  HttpRequest rq;
  rq.url = "http://127.0.0.1:1/x";
  const ProxySettings none;  // the route points into it
  const RequestRoute route = request_route(none, rq.url);
  rq.headers = {{"x-a", std::string(300000, 'a')}, {"x-b", std::string(300000, 'b')},
                {"x-c", std::string(300000, 'c')}, {"x-d", "d"}};
  const std::size_t head = request_head_size(rq, kDefaults, route);
  rq.headers.back().second += std::string(kLongestHead - head, 'd');
  ASSERT_EQ(request_head_size(rq, kDefaults, route), kLongestHead);
  CurlQuirks before_8_7;
  before_8_7.body_built_with_head = true;
  const CurlQuirks from_8_7;
  EXPECT_FALSE(head_too_long(before_8_7, rq, kDefaults, ProxySettings{}));
  EXPECT_FALSE(head_too_long(from_8_7, rq, kDefaults, ProxySettings{}));
  // A body under 64 KiB goes into the head's buffer before 8.7.0: its bytes
  // count, and Content-Length joins the head.
  rq.method = "POST";
  rq.body = std::string("{}");
  EXPECT_TRUE(head_too_long(before_8_7, rq, kDefaults, ProxySettings{}));
  rq.headers.back().second.resize(rq.headers.back().second.size() - 2 -
                                  (request_head_size(rq, kDefaults, route) - kLongestHead));
  EXPECT_FALSE(head_too_long(before_8_7, rq, kDefaults, ProxySettings{}));
  rq.headers.back().second += 'd';
  EXPECT_TRUE(head_too_long(before_8_7, rq, kDefaults, ProxySettings{}));
  EXPECT_FALSE(head_too_long(from_8_7, rq, kDefaults, ProxySettings{}));
  rq.headers.back().second += "dd";
  EXPECT_TRUE(head_too_long(from_8_7, rq, kDefaults, ProxySettings{}));
}

}  // namespace
}  // namespace velmora::http::detail
