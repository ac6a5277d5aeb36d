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

// Through an HTTP proxy: the URL whole, Proxy-Connection, and the proxy's
// credentials. The proxy answers itself.
TEST(RequestHeadSize, ThroughAnHttpProxyWithCredentials) {
  Server proxy([](Conn& c, const Request&) { c.respond(200, "{}"); });
  for (const char* credentials : {"", "someone:pass@", "someone@", "someone:pass%20word@"}) {
    const std::string text = std::string("http://") + credentials + "127.0.0.1:" + std::to_string(proxy.port());
    std::shared_ptr<HttpClient> client;
    {
      Env env;
      env.set("HTTP_PROXY", text);
      env.set("NO_PROXY", "");
      env.set("no_proxy", "");
      HttpClientOptions o;
      o.default_headers = kDefaults;
      client = HttpClient::create(std::move(o)).value();
    }
    HttpRequest rq;
    rq.url = "http://203.0.113.9:81/p?q=1";
    ProxySettings p;
    p.http = text;
    const std::size_t counted = request_head_size(rq, kDefaults, request_route(p, rq.url));
    const std::size_t before = proxy.requests().size();
    auto r = rt::block_on(client->send(rq));
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(proxy.requests().size(), before + 1);
    const std::size_t written = proxy.requests().back().head_size;
    // A percent escape in the credentials is counted as written, three
    // bytes where libcurl sends one: never fewer.
    if (std::string(credentials).find('%') == std::string::npos) {
      EXPECT_EQ(counted, written) << credentials;
    } else {
      EXPECT_GE(counted, written) << credentials;
      EXPECT_LE(counted, written + 4) << credentials;
    }
  }
}

}  // namespace
}  // namespace velmora::http::detail
