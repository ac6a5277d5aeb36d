/*
 * Tests client construction from SdkFullConfig. new_with_client_info either fails with the first
 * problem found, in a fixed checking order, or builds a keyed and a keyless HTTP client with their
 * default headers, timeouts and base URLs. with_headers makes a config whose only setting is
 * custom HTTP headers, and as_map flattens a header list while flagging duplicates.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

SdkFullConfig with_headers(std::map<std::string, std::string> h) {
  SdkFullConfig c;
  c.http = HttpConfig{};
  c.http->headers = std::move(h);
  return c;
}

TEST(SdkConfig, ConstructionFailuresInCheckOrder) {
  struct Case {
    const char* name;
    SdkFullConfig config;
    std::optional<ClientInfo> info;
    std::string message;
  };
  // This config has both a bad header name and a negative timeout, and the expected message shows
  // the timeout is checked first.
  SdkFullConfig negative = with_headers({{"bad name", "x"}});
  negative.http->timeout_secs = -1;
  SdkFullConfig bad_key;
  bad_key.api_key = "ab\ncd";
  // A bad header value together with an unparsable admin URL; the expected message shows the
  // header error is reported.
  SdkFullConfig header_and_url = with_headers({{"X-Ok", "a\rb"}});
  header_and_url.admin = AdminConfig{std::string("not a url")};
  SdkFullConfig empty_admin;
  empty_admin.admin = AdminConfig{std::string("")};
  // An empty kvstore URL fails as a configuration error, whereas the same empty admin URL above
  // gives an Invalid URL error.
  SdkFullConfig empty_kv;
  empty_kv.kvstore = KvStoreConfig{std::string("")};
  SdkFullConfig admin_and_sql;
  // The port 'port' is not numeric and the empty sql URL would also fail; the admin error comes
  // first.
  admin_and_sql.admin = AdminConfig{std::string("http://x:port/")};
  admin_and_sql.sql = SqlConfig{std::string("")};

  Case cases[] = {
      {"negative timeout first", negative, std::nullopt,
       "Configuration error: timeout_secs must be non-negative"},
      {"user agent", {}, ClientInfo{"py\x01", "3", "1"},
       "Configuration error: failed to parse header value"},
      {"name with space", with_headers({{"Bad Name", "v"}}), std::nullopt,
       "Configuration error: invalid header name \"Bad Name\": invalid HTTP header name"},
      {"empty name", with_headers({{"", "v"}}), std::nullopt,
       "Configuration error: invalid header name \"\": invalid HTTP header name"},
      {"name quoting", with_headers({{"a\"b\\c\n\x01\xC3\xA9", "v"}}), std::nullopt,
       "Configuration error: invalid header name \"a\\\"b\\\\c\\n\\u{1}\xC3\xA9\": invalid HTTP header name"},
      {"value with line feed keeps the name's case", with_headers({{"X-Trace", "a\nb"}}), std::nullopt,
       "Configuration error: invalid header value for \"X-Trace\": failed to parse header value"},
      {"api key", bad_key, std::nullopt, "Configuration error: failed to parse header value"},
      {"header before url", header_and_url, std::nullopt,
       "Configuration error: invalid header value for \"X-Ok\": failed to parse header value"},
      {"empty admin url", empty_admin, std::nullopt, "Invalid URL: relative URL without a base"},
      {"empty kvstore url", empty_kv, std::nullopt,
       "Configuration error: relative URL without a base"},
      {"admin reported before sql", admin_and_sql, std::nullopt, "Invalid URL: invalid port number"},
  };
  // Every case must fail, and the displayed text, prefix included, is compared whole.
  for (auto& k : cases) {
    auto r = new_with_client_info(k.config, k.info);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().display(), k.message) << k.name;
  }
}

std::map<std::string, std::string> as_map(const http::HeaderList& l) {
  std::map<std::string, std::string> m;
  // A repeated name would mean a header was set twice, so emplace flags it instead of overwriting.
  for (auto& [k, v] : l) EXPECT_TRUE(m.emplace(k, v).second) << "duplicate " << k;
  return m;
}

TEST(SdkConfig, HeaderSetsOfTheTwoClients) {
  // Custom names are lower-cased, custom Accept and X-Api-Key values replace the built-in ones,
  // and tab and UTF-8 bytes are allowed in values.
  SdkFullConfig c = with_headers({{"ACCEPT", "text/plain"}, {"X-Api-Key", "custom"}, {"X-Tab", "a\tb\xC3\xA9"}});
  c.api_key = "secret";
  auto r = new_with_client_info(c, ClientInfo{"python", "3.11.7", "1.2.3"});
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto keyed = as_map((*r)->keyed_client->options().default_headers);
  auto keyless = as_map((*r)->keyless_client->options().default_headers);
  for (auto* m : {&keyed, &keyless}) {
    EXPECT_EQ((*m)["accept"], "text/plain");
    EXPECT_EQ((*m)["content-type"], "application/json");
    EXPECT_EQ((*m)["x-api-key"], "custom");
    EXPECT_EQ((*m)["x-tab"], "a\tb\xC3\xA9");
    EXPECT_EQ(m->size(), 5u);
  }
  std::string ua = keyed["user-agent"];
  // The user agent carries the SDK name and version from ClientInfo, then the platform and the
  // language version; this check assumes a Linux host.
  EXPECT_TRUE(ua.starts_with("velmora-sdk-python/1.2.3 (linux-")) << ua;
  EXPECT_TRUE(ua.ends_with("; python-3.11.7)")) << ua;

  SdkFullConfig plain;
  plain.api_key = "";
  auto p = new_with_client_info(plain, std::nullopt);
  ASSERT_TRUE(p.ok());
  auto pk = as_map((*p)->keyed_client->options().default_headers);
  // An empty api_key still puts an empty-valued x-api-key on the keyed client, while the keyless
  // client gets none.
  EXPECT_EQ(pk.count("x-api-key"), 1u);
  EXPECT_EQ(pk["x-api-key"], "");
  EXPECT_EQ(as_map((*p)->keyless_client->options().default_headers).count("x-api-key"), 0u);
  // Without an http section the timeout defaults to 30 seconds and there is no idle-pool limit,
  // and the two clients are separate objects.
  EXPECT_EQ((*p)->keyed_client->options().timeout_secs, 30u);
  EXPECT_FALSE((*p)->keyed_client->options().pool_max_idle_per_host);
  EXPECT_NE((*p)->keyed_client, (*p)->keyless_client);
  EXPECT_EQ((*p)->admin_base.href(), url::kDefaultAdminBaseUrl);
  EXPECT_EQ((*p)->sql_base.href(), url::kDefaultSqlBaseUrl);

  SdkFullConfig zero;
  zero.http = HttpConfig{};
  zero.http->timeout_secs = 0;
  zero.http->pool_max_idle_per_host = 4;
  zero.admin = AdminConfig{std::string("http://127.0.0.1:8080/api")};
  auto z = new_with_client_info(zero, std::nullopt);
  ASSERT_TRUE(z.ok());
  // A zero timeout stays zero instead of falling back to the default, and the admin base path
  // gains a trailing slash.
  EXPECT_EQ((*z)->keyed_client->options().timeout_secs, 0u);
  EXPECT_EQ((*z)->keyless_client->options().pool_max_idle_per_host, std::optional<std::size_t>(4));
  EXPECT_EQ((*z)->admin_base.href(), "http://127.0.0.1:8080/api/");
}

TEST(SdkConfig, DefaultUserAgentNamesTheCore) {
  std::string ua = user_agent(default_client_info());
  // The default client info names the C++ core with an empty language version, hence the 'cpp-)'
  // ending.
  EXPECT_TRUE(ua.starts_with("velmora-sdk-cpp/0.8.2 (")) << ua;
  EXPECT_TRUE(ua.ends_with("; cpp-)")) << ua;
}

}  // namespace
}  // namespace velmora
