// Parsing, joining and encoding of URLs. Expected serializations and error
// kinds were checked against an independent WHATWG parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/url/url.hpp"

namespace velmora::url {
namespace {

// Folds success and failure into one string, the href or the error's text, so each table row needs
// only one expected column.
std::string outcome(const Result<Url>& r) {
  return r ? r->href() : std::string(url_error_text(r.error().url_kind()));
}

struct ParseCase {
  const char* input;
  bool ok;
  const char* expected;  // href, or the error text
};

const ParseCase kParseCases[] = {
    {"https://api.velmora.io/v0/", true, "https://api.velmora.io/v0/"},
    {"HTTPS://API.Velmora.IO:443/v0/", true, "https://api.velmora.io/v0/"},
    {"http://example.com:8080", true, "http://example.com:8080/"},
    {"  http://ex\tam\nple.com/a\rb  ", true, "http://example.com/ab"},
    {"http:\\\\h\\a\\b", true, "http://h/a/b"},
    {"http://h/a/./b/../c/%2e%2E/d", true, "http://h/a/d"},
    {"http://h/a b/\"q\"/{x}/^`/é", true, "http://h/a%20b/%22q%22/%7Bx%7D/%5E%60/%C3%A9"},
    {"http://h/?a b\"'<>#f g`", true, "http://h/?a%20b%22%27%3C%3E#f%20g%60"},
    {"foo://h/?a'b", true, "foo://h/?a'b"},
    {"http://u:p w@h/", true, "http://u:p%20w@h/"},
    {"http://1.2.3.4/", true, "http://1.2.3.4/"},
    {"http://0x7f.1/", true, "http://127.0.0.1/"},
    {"http://0177.0.0.1./", true, "http://127.0.0.1/"},
    {"http://4294967295/", true, "http://255.255.255.255/"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", true, "http://[::1]:8080/"},
    {"http://[1:0:0:2:0:0:0:3]/", true, "http://[1:0:0:2::3]/"},
    {"http://[::ffff:192.168.0.1]/", true, "http://[::ffff:c0a8:1]/"},
    {"https://faß.de/", true, "https://xn--fa-hia.de/"},
    {"https://Bücher.example/", true, "https://xn--bcher-kva.example/"},
    {"http://ex%41mple.com/", true, "http://example.com/"},
    {"mailto:User@Example.com", true, "mailto:User@Example.com"},
    {"data:text/plain,hi there", true, "data:text/plain,hi there"},
    {"file:///C:/x/../y", true, "file:///C:/y"},
    {"file://localhost/etc/x", true, "file:///etc/x"},
    {"foo://Host/a", true, "foo://Host/a"},
    {"web+demo:/.//x", true, "web+demo:/.//x"},
    {"http:example.com/x", true, "http://example.com/x"},
    {"", false, "relative URL without a base"},
    {"foo", false, "relative URL without a base"},
    {"/v0/endpoints", false, "relative URL without a base"},
    {"http://", false, "empty host"},
    {"http://:80/", false, "empty host"},
    {"http://user@/", false, "empty host"},
    {"https://@/x", false, "empty host"},
    {"http://a:99999", false, "invalid port number"},
    {"http://a:8x/", false, "invalid port number"},
    {"http://a:65535/", true, "http://a:65535/"},
    {"http://[::1", false, "invalid IPv6 address"},
    {"http://[::1]x/", false, "invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7:8:9]/", false, "invalid IPv6 address"},
    {"http://[::1.2.3.256]/", false, "invalid IPv6 address"},
    {"http://1.2.3.256", false, "invalid IPv4 address"},
    {"http://1.2.3.4.5/", false, "invalid IPv4 address"},
    {"http://4294967296/", false, "invalid IPv4 address"},
    {"http://a b/", false, "invalid international domain name"},
    {"http://a<b/", false, "invalid international domain name"},
    {"http://%ff/", false, "invalid international domain name"},
    {"http://xn--a/", false, "invalid international domain name"},
    {"foo://a b/", false, "invalid domain character"},
    {"foo://a^b/", false, "invalid domain character"},
};

// Every failing row must also report the InvalidUrl case, whatever its text.
TEST(UrlParse, Table) {
  for (const auto& c : kParseCases) {
    Result<Url> r = Url::parse(c.input);
    EXPECT_EQ(r.ok(), c.ok) << c.input;
    EXPECT_EQ(outcome(r), c.expected) << c.input;
    if (!r.ok()) {
      EXPECT_EQ(r.error().which(), SdkError::Case::InvalidUrl);
    }
  }
}

struct JoinCase {
  const char* base;
  const char* reference;
  bool ok;
  const char* expected;
};

const JoinCase kJoinCases[] = {
    {"https://h/v0/", "endpoints", true, "https://h/v0/endpoints"},
    {"https://h/v0/", "endpoints/abc/def", true, "https://h/v0/endpoints/abc/def"},
    {"https://h/v0/", "a b", true, "https://h/v0/a%20b"},
    {"https://h/v0/", "x?y=1", true, "https://h/v0/x?y=1"},
    {"https://h/v0/", "x#frag", true, "https://h/v0/x#frag"},
    {"https://h/v0/", "..", true, "https://h/"},
    {"https://h/v0/", ".", true, "https://h/v0/"},
    {"https://h/v0/", "../../../x", true, "https://h/x"},
    {"https://h/v0/", "/abs", true, "https://h/abs"},
    {"https://h/v0/", "//other.host/p", true, "https://other.host/p"},
    {"https://h/v0/", "a\\b", true, "https://h/v0/a/b"},
    {"https://h/v0/", "ü", true, "https://h/v0/%C3%BC"},
    {"https://h/v0/", "100%", true, "https://h/v0/100%"},
    {"https://h/v0/", "\tk\ne\ry", true, "https://h/v0/key"},
    {"https://h/v0/", "key  ", true, "https://h/v0/key"},
    {"https://h/v0/", "http://elsewhere/x", true, "http://elsewhere/x"},
    {"https://h/v0/", "http:rel", true, "http://rel/"},
    {"https://h/v0/?q=1#f", "endpoints", true, "https://h/v0/endpoints"},
    {"https://h/v0/?q=1#f", "", true, "https://h/v0/?q=1"},
    {"https://h/v0/?q=1#f", "?z", true, "https://h/v0/?z"},
    {"https://h/v0/?q=1#f", "#g", true, "https://h/v0/?q=1#g"},
    {"https://h/v0", "endpoints", true, "https://h/endpoints"},
    {"https://h/v0/", "//", false, "empty host"},
    {"https://h/v0/", "//h:99999/", false, "invalid port number"},
    {"https://h/v0/", "//[::1/", false, "invalid IPv6 address"},
    {"mailto:x", "y", false, "relative URL with a cannot-be-a-base base"},
    {"mailto:x", "#f", true, "mailto:x#f"},
    {"foo://h/a/b", "../c", true, "foo://h/c"},
    {"file:///C:/a/b", "../../../x", true, "file:///C:/x"},
};

TEST(UrlJoin, Table) {
  for (const auto& c : kJoinCases) {
    Result<Url> base = Url::parse(c.base);
    // Every base in the table must parse, so a failure here is a broken row rather than a join
    // result.
    ASSERT_TRUE(base.ok()) << c.base;
    Result<Url> r = base->join(c.reference);
    EXPECT_EQ(r.ok(), c.ok) << c.base << " + " << c.reference;
    EXPECT_EQ(outcome(r), c.expected) << c.base << " + " << c.reference;
  }
}

TEST(UrlParse, Components) {
  // Scheme and host come back lowercased while path, query and fragment keep their case; query and
  // fragment exclude their '?' and '#'.
  Result<Url> r = Url::parse("HTTPS://user:pw@API.example.COM:8443/a/b?x=1&y#frag");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->scheme(), "https");
  EXPECT_EQ(r->host(), "api.example.com");
  EXPECT_EQ(r->host_kind(), HostKind::Domain);
  EXPECT_EQ(r->port(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(r->path(), "/a/b");
  EXPECT_EQ(r->query(), std::optional<std::string_view>("x=1&y"));
  EXPECT_EQ(r->fragment(), std::optional<std::string_view>("frag"));

  Result<Url> d = Url::parse("http://[::1]:80");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->host(), "[::1]");
  EXPECT_EQ(d->host_kind(), HostKind::Ipv6);
  // Port 80 is http's default, so it is dropped and port() is empty, while port_or_known_default
  // still yields 80.
  EXPECT_EQ(d->port(), std::nullopt);
  EXPECT_EQ(d->port_or_known_default(), std::optional<std::uint16_t>(80));
  EXPECT_EQ(d->path(), "/");
  // No '?' at all gives nullopt, unlike the empty query in the next case.
  EXPECT_EQ(d->query(), std::nullopt);

  Result<Url> e = Url::parse("https://h/?#");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->query(), std::optional<std::string_view>(""));
  EXPECT_EQ(e->fragment(), std::optional<std::string_view>(""));

  // A cannot-be-a-base URL has an empty host and a path with no leading slash.
  Result<Url> m = Url::parse("mailto:x");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->cannot_be_a_base());
  EXPECT_EQ(m->host(), "");
  EXPECT_EQ(m->path(), "x");
}

TEST(UrlOrigin, SameOriginOnlyForEqualSchemeHostAndPort) {
  auto origin = [](const char* s) { return Url::parse(s)->origin(); };
  // Port 443 is https's default and hosts compare lowercased, so these two origins are equal.
  EXPECT_TRUE(same_origin(origin("https://h/a"), origin("https://H:443/b?q")));
  EXPECT_FALSE(same_origin(origin("https://h/"), origin("http://h/")));
  EXPECT_FALSE(same_origin(origin("https://h/"), origin("https://h:8443/")));
  EXPECT_FALSE(same_origin(origin("https://h/"), origin("https://g/")));
  // Opaque origins match nothing, not even themselves.
  EXPECT_FALSE(same_origin(origin("file:///x"), origin("file:///x")));
  // A non-special scheme like foo also has an opaque origin.
  EXPECT_FALSE(same_origin(origin("foo://h/"), origin("foo://h/")));
}

TEST(FormUrlencode, KeepsUnreservedAndEscapesTheRest) {
  // Space becomes '+' and only ASCII letters, digits and "*-._" pass unescaped, as the next rows
  // show.
  EXPECT_EQ(form_urlencode("a b&c"), "a+b%26c");
  EXPECT_EQ(form_urlencode("networks[]"), "networks%5B%5D");
  EXPECT_EQ(form_urlencode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_urlencode("~+:/?=%"), "%7E%2B%3A%2F%3F%3D%25");
  // Each byte is escaped on its own with uppercase hex, so é's two UTF-8 bytes give two escapes.
  EXPECT_EQ(form_urlencode("\xC3\xA9\x01"), "%C3%A9%01");
  EXPECT_EQ(form_urlencode(""), "");
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void.
std::string with_query(const char* base, const Pairs& pairs, bool keep_empty = false) {
  Result<Url> u = Url::parse(base);
  EXPECT_TRUE(u.ok()) << base;
  append_query_pairs(*u, pairs, keep_empty);
  return u->href();
}

TEST(AppendQueryPairs, BuildsFormEncodedQuery) {
  EXPECT_EQ(with_query("https://h/v0/endpoints", {}), "https://h/v0/endpoints");
  EXPECT_EQ(with_query("https://h/v0/endpoints", {{"limit", "10"}}),
            "https://h/v0/endpoints?limit=10");
  // A repeated key keeps its order and each value is form-encoded separately.
  EXPECT_EQ(with_query("https://h/e", {{"search", "a b&c"}, {"networks[]", "x"}, {"networks[]", "y"}}),
            "https://h/e?search=a+b%26c&networks%5B%5D=x&networks%5B%5D=y");
  EXPECT_EQ(with_query("https://h/e", {{"percentile", ""}}), "https://h/e?percentile=");
  // An existing query is extended after '&'; an empty one gets no '&'.
  EXPECT_EQ(with_query("https://h/x?y=1", {{"limit", "5"}}), "https://h/x?y=1&limit=5");
  EXPECT_EQ(with_query("https://h/x?", {{"limit", "5"}}), "https://h/x?limit=5");
  // The fragment stays last.
  EXPECT_EQ(with_query("https://h/x#f", {{"a", "1"}}), "https://h/x?a=1#f");
  // With no pairs an empty query disappears, unless it is to be kept.
  EXPECT_EQ(with_query("https://h/x?", {}), "https://h/x");
  // keep_empty leaves a bare '?' when there are no pairs.
  EXPECT_EQ(with_query("https://h/sets", {}, true), "https://h/sets?");
  EXPECT_EQ(with_query("https://h/sets", {{"limit", "-1"}}, true), "https://h/sets?limit=-1");
  // An existing non-empty query is left unchanged when no pairs are added.
  EXPECT_EQ(with_query("https://h/sets?k", {}, true), "https://h/sets?k");

  Result<Url> u = Url::parse("https://h/x#f");
  // The parts stay apart after appending: the query holds no '?' and the fragment keeps its place.
  append_query_pairs(*u, {{"a", "b c"}});
  EXPECT_EQ(u->path(), "/x");
  EXPECT_EQ(u->query(), std::optional<std::string_view>("a=b+c"));
  EXPECT_EQ(u->fragment(), std::optional<std::string_view>("f"));
}

// Reserved characters and '%' itself are escaped so the value can never span or end a segment,
// while dots are kept unless the whole value is "." or "..".
TEST(PathSegment, EncodesOneSegment) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"abc-DEF_0.9~", "abc-DEF_0.9~"},
      {"abc/def", "abc%2Fdef"},
      {"x?y=1", "x%3Fy%3D1"},
      {"a b", "a%20b"},
      {"#%\\", "%23%25%5C"},
      {"...", "..."},
      {".x", ".x"},
      {"\xC3\xBC", "%C3%BC"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = path_segment("id", c.value);
    ASSERT_TRUE(r.ok()) << c.value;
    EXPECT_EQ(*r, c.expected);
  }
  for (const char* bad : {"", ".", ".."}) {
    // The first argument names the parameter in the Config error message.
    Result<std::string> r = path_segment("stream_id", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().which(), SdkError::Case::Config);
    EXPECT_EQ(r.error().message(),
              "stream_id must be a non-empty path segment other than \".\" and \"..\"");
  }
  EXPECT_EQ(path_segment_int(-42), "-42");
  // INT64_MIN is the extreme case, since its magnitude is one more than INT64_MAX.
  EXPECT_EQ(path_segment_int(INT64_MIN), "-9223372036854775808");
}

TEST(PathSegment, JoinsAsExactlyOneSegment) {
  Url base = Url::parse("https://h/v0/").value();
  // Because '%' is escaped to %25, "%2e%2e" cannot turn into ".." after joining, and "..%2F"
  // cannot climb out of the path.
  for (const char* id : {"a/b", "..%2F", "x?y#z", "a\\b", "%2e%2e"}) {
    Result<std::string> seg = path_segment("id", id);
    ASSERT_TRUE(seg.ok());
    Result<Url> u = base.join("endpoints/" + *seg);
    ASSERT_TRUE(u.ok()) << id;
    // The joined path must equal the prefix plus the encoded segment exactly, and no query may
    // appear.
    EXPECT_EQ(u->path(), "/v0/endpoints/" + *seg) << id;
    EXPECT_EQ(u->query(), std::nullopt);
  }
}

struct BaseCase {
  std::optional<std::string> configured;
  const char* expected;
};

// resolve_base_url falls back to the default when nothing is configured, lowercases the host and
// appends a slash to the path. It keeps any query and fragment in place.
TEST(ResolveBaseUrl, DefaultsAndTrailingSlash) {
  const BaseCase cases[] = {
      {std::nullopt, "https://api.velmora.io/v0/"},
      {std::string("https://x.test/api"), "https://x.test/api/"},
      {std::string("https://x.test/api/"), "https://x.test/api/"},
      {std::string("https://x.test"), "https://x.test/"},
      {std::string("http://X.test:8080/a/b?k=v#f"), "http://x.test:8080/a/b/?k=v#f"},
      {std::string("foo://h"), "foo://h/"},
  };
  for (const auto& c : cases) {
    Result<Url> r = resolve_base_url(c.configured, kDefaultAdminBaseUrl, false);
    ASSERT_TRUE(r.ok()) << c.expected;
    EXPECT_EQ(r->href(), c.expected);
  }
  // The kept query is not carried into joined request URLs.
  Url base =
      resolve_base_url(std::string("https://x.test/api?k=v"), kDefaultAdminBaseUrl, false).value();
  EXPECT_EQ(base.query(), std::optional<std::string_view>("k=v"));
  // Joining replaces the base's query, so "k=v" does not reach request URLs.
  EXPECT_EQ(base.join("endpoints")->href(), "https://x.test/api/endpoints");
}

// Each default is already in normalized form, so parsing it must give it back unchanged.
TEST(ResolveBaseUrl, EveryDefaultParsesUnchanged) {
  for (std::string_view d : {kDefaultAdminBaseUrl, kDefaultStreamsBaseUrl, kDefaultWebhooksBaseUrl,
                             kDefaultKvStoreBaseUrl, kDefaultSqlBaseUrl}) {
    Result<Url> r = resolve_base_url(std::nullopt, d, false);
    ASSERT_TRUE(r.ok()) << d;
    EXPECT_EQ(r->href(), d);
  }
}

// The third argument picks the error case: false gives InvalidUrl and true gives Config, with the
// same message under a different display prefix. A bare host such as "api.velmora.io" has no
// scheme, so it reads as a relative URL.
TEST(ResolveBaseUrl, FailureCasePerService) {
  struct Case {
    const char* configured;
    bool config_case;
    SdkError::Case which;
    const char* display;
  } cases[] = {
      {"", false, SdkError::Case::InvalidUrl, "Invalid URL: relative URL without a base"},
      {"", true, SdkError::Case::Config, "Configuration error: relative URL without a base"},
      {"api.velmora.io", false, SdkError::Case::InvalidUrl,
       "Invalid URL: relative URL without a base"},
      {"https://h:port/", false, SdkError::Case::InvalidUrl, "Invalid URL: invalid port number"},
      {"https://h:port/", true, SdkError::Case::Config, "Configuration error: invalid port number"},
      {"https:///", true, SdkError::Case::Config, "Configuration error: empty host"},
  };
  for (const auto& c : cases) {
    Result<Url> r = resolve_base_url(std::string(c.configured), kDefaultKvStoreBaseUrl, c.config_case);
    ASSERT_FALSE(r.ok()) << c.configured;
    EXPECT_EQ(r.error().which(), c.which) << c.configured;
    EXPECT_EQ(r.error().display(), c.display) << c.configured;
  }
}

}  // namespace
}  // namespace velmora::url
