/*
 * Exercises HttpClient end to end against local testsrv::Server instances. It covers header
 * merging and keep-alive, methods and bodies, failure classification (http_kind and never_sent),
 * timeouts, status_first reads, redirect rules, proxy and TLS trust taken from the environment,
 * cancellation and concurrency. Most requests go through get, which builds an HttpRequest and
 * blocks on the asynchronous send with rt::block_on; the cancellation and load tests use
 * rt::spawn_operation with callbacks instead. The environment is read when a client is created, so
 * EnvGuard only has to hold variables while make_client runs.
 */
#include "core/http/client.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "core/runtime/runtime.hpp"
#include "http/test_server.hpp"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using testsrv::Conn;
using testsrv::Request;
using testsrv::Server;

// timeout is in seconds, and 0 makes every request fail with a timeout before anything is sent.
std::shared_ptr<HttpClient> make_client(std::uint64_t timeout = 30, HeaderList headers = {}) {
  HttpClientOptions o;
  o.timeout_secs = timeout;
  o.default_headers = std::move(headers);
  auto c = HttpClient::create(std::move(o));
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// status_first lets send return once a 2xx head arrives without reading its body; bodies of other
// statuses are still read.
Result<HttpResponse> get(const HttpClient& c, std::string url, HeaderList headers = {},
                         bool status_first = false) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.status_first = status_first;
  return rt::block_on(c.send(std::move(r)));
}

// Replies "METHOD target body" and reflects the request's x-test header as X-Echo ("-" when
// absent), so a test can see which header value won.
void echo(Conn& c, const Request& r) {
  std::string ua = r.header("x-test") ? *r.header("x-test") : "-";
  c.respond(200, r.method + " " + r.target + " " + r.body, {{"X-Echo", ua}, {"Content-Type", "text/plain"}});
}

TEST(HttpClient, SendsDefaultsAndOwnHeadersAndReadsResponse) {
  Server s(echo);
  auto c = make_client(30, {{"accept", "application/json"}, {"x-test", "default"}, {"x-empty", ""}});
  // The request's own X-Test replaces the default x-test despite the different case; the count
  // below checks only one reached the server.
  auto r = get(*c, s.url("/a?b=1"), {{"X-Test", "own"}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /a?b=1 ");
  ASSERT_NE(r->header("x-echo"), nullptr);
  EXPECT_EQ(*r->header("x-echo"), "own");
  EXPECT_EQ(*r->header("content-type"), "text/plain");
  EXPECT_FALSE(r->body_error);
  auto req = s.requests().at(0);
  EXPECT_EQ(*req.header("accept"), "application/json");
  // A default header with an empty value is still sent, with an empty value.
  ASSERT_NE(req.header("x-empty"), nullptr);
  EXPECT_EQ(*req.header("x-empty"), "");
  int n = 0;
  for (auto& h : req.headers) n += h.first == "x-test";
  EXPECT_EQ(n, 1);
  // Keep-alive: the second request reuses the connection.
  ASSERT_TRUE(get(*c, s.url("/again")).ok());
  EXPECT_EQ(s.connections(), 1);
}

TEST(HttpClient, MethodsAndBodies) {
  Server s(echo);
  auto c = make_client();
  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* expect;
  } cases[] = {
      {"POST", std::string("{\"a\":1}"), "POST / {\"a\":1}"},
      {"POST", std::nullopt, "POST / "},
      {"PUT", std::string("x"), "PUT / x"},
      {"PATCH", std::string("y"), "PATCH / y"},
      {"DELETE", std::nullopt, "DELETE / "},
      {"DELETE", std::string("z"), "DELETE / z"},
      {"GET", std::nullopt, "GET / "},
  };
  // Each method sends its body as given; nullopt sends none, so the echo ends in a bare space.
  for (auto& k : cases) {
    HttpRequest r;
    r.method = k.method;
    r.url = s.url("/");
    r.body = k.body;
    auto res = rt::block_on(c->send(std::move(r)));
    ASSERT_TRUE(res.ok()) << k.method;
    EXPECT_EQ(res->body, k.expect);
  }
}

// Starting and then destroying a server leaves a port with no listener, so the request is refused:
// kind 1 (Connect), with the full URL and query in the message.
TEST(HttpClient, ConnectionRefusedIsConnect) {
  std::string url;
  {
    Server s(echo);
    url = s.url("/x?q=1");
  }
  auto r = get(*make_client(), url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().http_kind(), 1);
  EXPECT_EQ(r.error().display(), "HTTP error: error sending request for url (" + url + ")");
}

// A response counts once its final head reached its blank line; a connection
// that ends before is a failure whatever came of the head, never a response
// with an empty body.
TEST(HttpClient, AResponseCutInsideItsHeadIsAFailure) {
  // Each reply stops before the blank line that ends a final head; a complete interim 100 head
  // does not count as a response.
  for (const char* sent : {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Ty",
                           "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n",
                           "HTTP/1.1 204 No Content\r\nX-A: 1\r\n", "HTTP/1.1 100 Continue\r\n\r\n",
                           "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
                           "HTTP/1.1 302 Found\r\nLocation: /x\r\n"}) {
    Server s([&](Conn& c, const Request&) {
      c.send(sent);
      c.hang_up();
    });
    auto c = make_client();
    // Both read modes must fail alike: kind 2, and never_sent false because the request was
    // written.
    for (bool status_first : {false, true}) {
      auto r = get(*c, s.url("/h"), {}, status_first);
      ASSERT_FALSE(r.ok()) << sent << " answered status " << r->status;
      EXPECT_EQ(r.error().display(), "HTTP error: error sending request for url (" + s.url("/h") + ")") << sent;
      EXPECT_EQ(r.error().http_kind(), 2) << sent;
      EXPECT_FALSE(r.error().http_failure().never_sent) << sent;
    }
  }
  // A whole head is a response, its body ending with the connection.
  for (const char* sent : {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nok",
                           "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.invalid/\r\n\r\n"}) {
    Server s([&](Conn& c, const Request&) {
      c.send(sent);
      c.hang_up();
    });
    auto r = get(*make_client(), s.url("/h"));
    // A 302 to another origin is not followed, so its complete head is itself the response.
    ASSERT_TRUE(r.ok()) << sent << ": " << r.error().display();
    EXPECT_FALSE(r->body_error) << sent;
  }
}

// Only a failure that provably wrote nothing of the request says so.
TEST(HttpClient, NeverSentOnlyWhenNothingWasWritten) {
  std::string closed;
  {
    Server s(echo);
    closed = s.url("/x");
  }
  // Counts requests that reached a handler; only the last two cases should get there.
  std::atomic<int> reached{0};
  Server dropping([&](Conn& c, const Request&) {
    ++reached;
    c.hang_up();
  });
  Server stalling([&](Conn& c, const Request&) {
    ++reached;
    c.wait_peer_close(10s);
  });
  // A one-second timeout ends the stalling case quickly.
  auto c = make_client(1);
  struct Case {
    std::string url;
    HeaderList headers;
    bool never_sent;
  };
  // never_sent holds only when the transfer stopped before any request byte was written: a refused
  // connection, a URL or header value rejected before sending, or a non-HTTP scheme.
  const Case cases[] = {
      {closed, {}, true},                                    // connection refused
      {dropping.url("/a b"), {}, true},                      // libcurl refuses the URL
      {dropping.url("/a\r\nX-B: 1"), {}, true},
      {dropping.url("/x"), {{"x-token", "a\r\nb"}}, true},  // the header byte check
      {"ftp://127.0.0.1:1/x", {}, true},                     // not HTTP
      {dropping.url("/x"), {}, false},                       // read, then the connection ends
      {stalling.url("/x"), {}, false},                       // read, then the time runs out
  };
  for (const Case& k : cases) {
    auto r = get(*c, k.url, k.headers);
    ASSERT_FALSE(r.ok()) << k.url;
    EXPECT_EQ(r.error().http_failure().never_sent, k.never_sent) << k.url;
  }
  // dropping saw a single connection, so none of the rejected cases ever connected.
  EXPECT_EQ(reached.load(), 2);
  EXPECT_EQ(dropping.connections(), 1);
  // A zero timeout fails before anything is written, so never_sent holds even with a listening
  // server.
  auto zero = get(*make_client(0), dropping.url("/x"));
  ASSERT_FALSE(zero.ok());
  EXPECT_TRUE(zero.error().http_failure().never_sent);
}

TEST(HttpClient, StalledHeadTimesOut) {
  Server s([](Conn& c, const Request&) { c.wait_peer_close(10s); });
  auto r = get(*make_client(1), s.url("/slow"));
  ASSERT_FALSE(r.ok());
  // Kind 0 is Timeout; the failure's own display lacks the "HTTP error: " prefix that
  // SdkError::display adds.
  EXPECT_EQ(r.error().http_kind(), 0);
  EXPECT_EQ(r.error().http_failure().display(), "error sending request for url (" + s.url("/slow") + ")");
}

TEST(HttpClient, ZeroTimeoutFailsWithTimeout) {
  Server s(echo);
  auto r = get(*make_client(0), s.url("/"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().http_kind(), 0);
}

// Promises 100 bytes, sends 7 and then stalls until the client closes, so a full read can only end
// by timeout.
void stalled_body(Conn& c, const Request&) {
  c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  c.wait_peer_close(10s);
}

TEST(HttpClient, StatusFirstDoesNotReadA2xxBody) {
  Server s(stalled_body);
  auto c = make_client(1);
  // status_first returns as soon as the 200 head arrives, so the stalled body neither delays nor
  // fails it.
  auto first = get(*c, s.url("/"), {}, true);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(first->body_error);
  // Reading the body instead reports a body failure after the head.
  auto full = get(*c, s.url("/"));
  ASSERT_TRUE(full.ok());
  ASSERT_TRUE(full->body_error);
  EXPECT_EQ(full->body_error->display(), "error decoding response body");
  EXPECT_EQ(full->body_error->kind, HttpKind::Timeout);
}

TEST(HttpClient, StatusFirstStillReadsAnErrorBody) {
  Server s([](Conn& c, const Request&) { c.respond(404, "nope"); });
  // A 404 under status_first still carries its body.
  auto r = get(*make_client(), s.url("/"), {}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope");
}

TEST(HttpClient, RedirectKeepsAVeryLargeLimit) {
  // The time left after a hop must not come from a clock deadline, which
  // overflows for limits this large.
  Server s([](Conn& c, const Request& r) {
    if (r.target == "/hop") {
      c.respond(302, "", {{"Location", "/final"}});
    } else {
      echo(c, r);
    }
  });
  // The largest limit is the signed 64-bit maximum in seconds, and the redirect to /final must
  // still succeed.
  for (std::uint64_t secs : {10'000'000'000ull, 1'000'000'000'000ull, 9'223'372'036'854'775'807ull}) {
    auto r = get(*make_client(secs), s.url("/hop"));
    ASSERT_TRUE(r.ok()) << secs << ": " << r.error().display();
    EXPECT_EQ(r->body, "GET /final ");
  }
}

TEST(HttpClient, SpeaksOnlyHttpAndHttps) {
  auto c = make_client();
  // Non-HTTP schemes fail as builder errors (kind 2), so the client never reads a local file or
  // speaks another protocol.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/x"}) {
    auto r = get(*c, url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().display(), std::string("HTTP error: builder error for url (") + url + ")");
    EXPECT_EQ(r.error().http_kind(), 2);
  }
}

TEST(HttpClient, RedirectsFollowSameOriginOnly) {
  Server other(echo);
  Server s([&](Conn& c, const Request& r) {
    if (r.target == "/same") {
      c.respond(302, "", {{"Location", "/final?x=1"}});
    } else if (r.target == "/cross") {
      c.respond(301, "moved", {{"Location", other.url("/stolen")}});
    } else if (r.target == "/post") {
      c.respond(303, "", {{"Location", "/final"}});
    } else if (r.target == "/keep") {
      c.respond(307, "", {{"Location", "final"}});
    } else if (r.target.rfind("/loop", 0) == 0) {
      c.respond(302, "", {{"Location", r.target + "x"}});
    } else {
      echo(c, r);
    }
  });
  auto c = make_client(30, {{"x-api-key", "k"}});

  auto same = get(*c, s.url("/same"));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(same->body, "GET /final?x=1 ");
  // The default x-api-key still reaches the same-origin redirect target.
  EXPECT_EQ(*s.requests().back().header("x-api-key"), "k");

  // A cross-origin Location comes back as the response itself (301 and its body), and the other
  // server sees no request, so the API key stays on its origin.
  auto cross = get(*c, s.url("/cross"));
  ASSERT_TRUE(cross.ok());
  EXPECT_EQ(cross->status, 301);
  EXPECT_EQ(cross->body, "moved");
  EXPECT_TRUE(other.requests().empty());

  HttpRequest post;
  post.method = "POST";
  post.url = s.url("/post");
  post.body = "b";
  // A 303 turns the POST into a GET without a body.
  auto p = rt::block_on(c->send(post));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->body, "GET /final ");
  // A 307 keeps the method and body, and the relative "final" resolves against /keep to /final.
  post.url = s.url("/keep");
  auto k = rt::block_on(c->send(post));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->body, "POST /final b");

  // /loop always redirects to a longer path, so the client stops with "error following redirect"
  // (kind 2).
  auto loop = get(*c, s.url("/loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().http_failure().phrase, "error following redirect");
  EXPECT_EQ(loop.error().http_kind(), 2);
}

TEST(HttpClient, RedirectSendsTheSameRequestUnlessSeeOther) {
  // /<status> answers that status with a Location; the target records what
  // arrives. Only a 303 makes the next request a GET without a body.
  Server s([](Conn& c, const Request& r) {
    // Matches the four-character targets /301 to /308 and answers with the status parsed from
    // their digits.
    if (r.target.size() == 4 && r.target[0] == '/' && r.target[1] == '3') {
      c.respond(std::stoi(r.target.substr(1)), r.method == "HEAD" ? "" : "not here", {{"Location", "/there"}});
    } else {
      c.respond(200, r.method == "HEAD" ? "" : "done");
    }
  });
  auto c = make_client();
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) {
    for (int status : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(std::string(method) + " " + std::to_string(status));
      // write marks the methods that carry a body in this test.
      const bool write = std::string(method) != "GET" && std::string(method) != "HEAD";
      HttpRequest req;
      req.method = method;
      req.url = s.url("/" + std::to_string(status));
      if (write) req.body = std::string("{\"v\":1}");
      // Each send must add exactly two requests, the redirected one and the one to /there.
      const std::size_t before = s.requests().size();
      auto r = rt::block_on(c->send(std::move(req)));
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->status, 200);
      auto seen = s.requests();
      ASSERT_EQ(seen.size(), before + 2);
      const Request& next = seen.back();
      EXPECT_EQ(next.target, "/there");
      if (status == 303) {
        // A 303 makes the next request a GET, except that HEAD stays HEAD.
        EXPECT_EQ(next.method, std::string(method) == "HEAD" ? "HEAD" : "GET");
        EXPECT_EQ(next.body, "");
      } else {
        EXPECT_EQ(next.method, method);
        EXPECT_EQ(next.body, write ? "{\"v\":1}" : "");
      }
    }
  }
}

// Saves each variable's prior value or absence before setting it and restores them in reverse
// order on destruction, so a name set twice still ends at its first original value.
struct EnvGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* n, const std::string& v) {
    const char* old = std::getenv(n);
    saved.emplace_back(n, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(n, v.c_str(), 1);
  }
  ~EnvGuard() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
};

// The guard restores the variables before the request is made, yet the request still goes through
// the proxy, which receives the absolute URL as its target. Both no-proxy spellings are emptied so
// neither exempts the address.
TEST(HttpClient, UpperCaseHttpProxyIsUsed) {
  Server proxy([](Conn& c, const Request& r) { c.respond(200, "via proxy " + r.target); });
  std::shared_ptr<HttpClient> c;
  {
    EnvGuard env;
    env.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    env.set("NO_PROXY", "");
    env.set("no_proxy", "");
    c = make_client();
  }
  auto r = get(*c, "http://203.0.113.9:81/p?q=1");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->body, "via proxy http://203.0.113.9:81/p?q=1");
}

// The promise ensures the cancel comes only after the handler holds the connection; the server
// must then see the client close it, and neither callback may run.
TEST(HttpClient, CancelDropsTheTransfer) {
  std::promise<void> arrived;
  std::atomic<bool> saw_close{false};
  Server s([&](Conn& c, const Request&) {
    arrived.set_value();
    saw_close = c.wait_peer_close(10s);
  });
  auto c = make_client();
  auto token = std::make_shared<rt::CancelToken>();
  std::atomic<int> calls{0};
  HttpRequest req;
  req.url = s.url("/hang");
  rt::spawn_operation<HttpResponse>(
      c->send(std::move(req)), token, [&](Result<HttpResponse>&&) { ++calls; },
      [&](std::string) { ++calls; });
  arrived.get_future().wait();
  token->cancel();
  // Polls for up to two seconds (200 × 10 ms) for the close to arrive.
  for (int i = 0; i < 200 && s.peer_closed() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.peer_closed(), 1);
  EXPECT_TRUE(saw_close);
  // An extra pause gives a late callback time to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 0);
}

// Cancels that race the start of their sends: each comes right after its
// operation was handed to a worker, so some land before the send registered
// its hook, some while it hands the transfer to an I/O thread (many in
// flight: several I/O threads), some after. Every operation is dropped, and
// every connection the client opened is closed by it, long before the
// server would give up.
TEST(HttpClient, CancelsRacingTheStartDropEveryTransfer) {
  Server s([&](Conn& c, const Request&) { c.wait_peer_close(10s); });
  auto c = make_client();
  std::atomic<int> calls{0};
  for (int i = 0; i < 64; ++i) {
    auto token = std::make_shared<rt::CancelToken>();
    HttpRequest req;
    req.url = s.url("/hang");
    rt::spawn_operation<HttpResponse>(
        c->send(std::move(req)), token, [&](Result<HttpResponse>&&) { ++calls; },
        [&](std::string) { ++calls; });
    // The spin count grows with i, from 0 to 3150 relaxations, moving each cancel later relative
    // to the start of its send.
    for (int spin = 0; spin < i * 50; ++spin) rt::cpu_relax();  // a later moment each time
    token->cancel();
  }
  // Settled once every accepted connection has also been seen closed by the client.
  auto settled = [&] { return s.connections() == s.peer_closed(); };
  for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // a connection still being opened shows up here
  for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.peer_closed(), s.connections());
  EXPECT_EQ(calls, 0);
}

TEST(HttpClient, ThousandConcurrentRequestsComplete) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // A thousand concurrent requests can exceed a low descriptor limit, so the soft limit is raised
  // to 4096 when the hard limit allows it.
  if (rl.rlim_cur < 4096 && rl.rlim_max >= 4096) {
    rl.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  Server s([](Conn& c, const Request& r) { c.respond(200, r.target); });
  auto c = make_client();
  constexpr int kN = 1000;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, good = 0;
  for (int i = 0; i < kN; ++i) {
    // want is "/" followed by i, used both as the request target and as the expected body.
    std::string want = std::to_string(i);
    want.insert(want.begin(), '/');
    HttpRequest req;
    req.url = s.url(want);
    rt::spawn_operation<HttpResponse>(
        c->send(std::move(req)), nullptr,
        [&, want](Result<HttpResponse>&& r) {
          std::lock_guard lock(mu);
          good += r.ok() && r->status == 200 && r->body == want;
          ++done;
          cv.notify_all();
        },
        [&](std::string) {
          std::lock_guard lock(mu);
          ++done;
          cv.notify_all();
        });
  }
  std::unique_lock lock(mu);
  // Waits at most 60 seconds; a shortfall shows as done below kN.
  cv.wait_for(lock, 60s, [&] { return done == kN; });
  EXPECT_EQ(done, kN);
  EXPECT_EQ(good, kN);
}

// ---- TLS ----

struct Pki {
  std::filesystem::path dir;
  Pki() {
    dir = std::filesystem::temp_directory_path() / ("velmora-pki-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto run = [&](const std::string& cmd) {
      std::string full = "cd " + dir.string() + " && " + cmd + " >/dev/null 2>&1";
      EXPECT_EQ(std::system(full.c_str()), 0) << cmd;
    };
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    for (const char* ca : {"ca", "otherca"}) {
      run(std::string("openssl req -x509 ") + ec + " -keyout " + ca + ".key -out " + ca +
          ".pem -days 2 -subj /CN=" + ca +
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    }
    std::ofstream(dir / "good.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    std::ofstream(dir / "wrong.ext") << "subjectAltName=DNS:wrong.example\n";
    for (const char* leaf : {"good", "wrong"}) {
      std::string l = leaf;
      run("openssl req " + ec + " -keyout " + l + ".key -out " + l + ".csr -subj /CN=" + l);
      run("openssl x509 -req -in " + l + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
          l + ".pem -extfile " + l + ".ext");
    }
  }
  ~Pki() { std::filesystem::remove_all(dir); }
  std::string path(const char* f) const { return (dir / f).string(); }
  // Returns a new server context loaded with the leaf's chain and key; the caller must free it
  // with SSL_CTX_free.
  SSL_CTX* ctx(const char* leaf) const {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(c, path((std::string(leaf) + ".pem").c_str()).c_str());
    SSL_CTX_use_PrivateKey_file(c, path((std::string(leaf) + ".key").c_str()).c_str(), SSL_FILETYPE_PEM);
    return c;
  }
};

// SSL_CERT_FILE only needs to be set during creation; the unknown-CA case failing shows the client
// keeps the trust it was built with.
std::shared_ptr<HttpClient> client_trusting(const std::string& ca_file) {
  EnvGuard env;
  env.set("SSL_CERT_FILE", ca_file);
  return make_client(10);
}

TEST(HttpClient, HttpsVerifiesAgainstTheConfiguredTrust) {
  Pki pki;
  SSL_CTX* good = pki.ctx("good");
  SSL_CTX* wrong = pki.ctx("wrong");
  {
    Server ok_server(echo, good);
    Server wrong_server(echo, wrong);

    auto trusted = client_trusting(pki.path("ca.pem"));
    auto r = get(*trusted, ok_server.url("/tls"));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->body, "GET /tls ");

    struct Case {
      const char* name;
      std::shared_ptr<HttpClient> client;
      std::string url;
    } cases[] = {
        {"unknown CA", client_trusting(pki.path("otherca.pem")), ok_server.url("/tls")},
        {"wrong host name", trusted, wrong_server.url("/tls")},
    };
    // An untrusted CA and a certificate whose names do not match both fail as Connect (kind 1).
    for (auto& k : cases) {
      auto f = get(*k.client, k.url);
      ASSERT_FALSE(f.ok()) << k.name;
      EXPECT_EQ(f.error().http_kind(), 1) << k.name;
      EXPECT_EQ(f.error().http_failure().display(), "error sending request for url (" + k.url + ")");
    }
  }
  // The contexts are freed only after the servers that use them have gone out of scope.
  SSL_CTX_free(good);
  SSL_CTX_free(wrong);
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                         // truncated: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80x\xC0\xAF", "\xF0\x9F\x98\x80x\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // Each invalid sequence becomes a replacement character: a truncated prefix gives one, while the
  // three-byte surrogate case gives three.
  for (auto& k : cases) EXPECT_EQ(velmora::utf8_lossy(std::string_view(k.in)), k.out) << k.in;
}

}  // namespace
}  // namespace velmora::http
