/*
 * Runs the REST helpers json_text, text_first_unit and status_first_unit against a scripted local
 * server and checks how each one ends: success, an Api error carrying the HTTP status, or an Http
 * error when a body cannot be read. The script picks its answer by the path suffix. The query
 * plays no part in that choice, but the /ok body echoes it back so its encoding can be checked.
 * The client timeout is one second, so the stalled cases fail quickly.
 */
#include "core/http/rest.hpp"

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "http/test_server.hpp"

namespace velmora::rest {
namespace {

using namespace std::chrono_literals;
using testsrv::Conn;
using testsrv::Request;

// /ok: 200 with invalid UTF-8; /missing: 404; /stall2xx and /stall500: a head
// followed by a body that never completes.
void script(Conn& c, const Request& r) {
  // Routing uses only the part before '?', so /v0/ok?networks... still matches /ok.
  std::string path = r.target.substr(0, r.target.find('?'));
  if (path.ends_with("/ok")) {
    c.respond(200, "{\"a\":\"\xFF\"} " + r.target);
  } else if (path.ends_with("/missing")) {
    c.respond(404, "<html>nope</html>");
  } else {
    std::string status = path.ends_with("/stall2xx") ? "200" : "500";
    // Content-Length promises 50 bytes but only the 4 of "part" are sent, so the body can never
    // complete.
    c.send("HTTP/1.1 " + status + " X\r\nContent-Length: 50\r\n\r\npart");
    c.wait_peer_close(10s);
  }
}

TEST(Rest, TheThreeEndings) {
  testsrv::Server s(script);
  http::HttpClientOptions o;
  o.timeout_secs = 1;
  auto client = http::HttpClient::create(o).value();
  auto base = url::Url::parse(s.url("/v0/")).value();

  auto ok = rt::block_on(json_text(client, base, "GET", "ok", {{"networks[]", "a b"}}));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  // The 0xFF byte came back as the replacement sequence. In the query, the brackets were encoded
  // as %5B%5D and the space as +.
  EXPECT_EQ(*ok, "{\"a\":\"\xEF\xBF\xBD\"} /v0/ok?networks%5B%5D=a+b");

  auto missing = rt::block_on(json_text(client, base, "GET", "missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "API error (status 404 Not Found): <html>nope</html>");

  struct Case {
    const char* path;
    int json, text_first, status_first;  // -1 ok, else http_kind / 100 + status
  } cases[] = {
      {"ok", -1, -1, -1},
      {"missing", 404, 404, 404},
      {"stall2xx", 0, 0, -1},  // status-first never reads a 2xx body
      {"stall500", 0, 0, 0},   // a body that cannot be read is Http whatever the status
  };
  // Api errors are coded by their status, such as 404. Every other error is coded by its
  // http_kind, which is 0 in the stalled rows.
  auto code = [](const SdkError& e) { return e.which() == SdkError::Case::Api ? int(e.status()) : int(e.http_kind()); };
  for (auto& k : cases) {
    auto j = rt::block_on(json_text(client, base, "GET", k.path));
    auto t = rt::block_on(text_first_unit(client, base, "DELETE", k.path));
    auto f = rt::block_on(status_first_unit(client, base, "POST", k.path, {}, std::string("{}")));
    EXPECT_EQ(j.ok() ? -1 : code(j.error()), k.json) << k.path;
    EXPECT_EQ(t.ok() ? -1 : code(t.error()), k.text_first) << k.path;
    EXPECT_EQ(f.ok() ? -1 : code(f.error()), k.status_first) << k.path;
  }

  auto bad = rt::block_on(json_text(client, base, "GET", "http://[::1"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().which(), SdkError::Case::InvalidUrl);
}

}  // namespace
}  // namespace velmora::rest
