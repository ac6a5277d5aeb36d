// Admin request pieces that need no server: the listing's query pairs, the
// log query, path parameters and the metric tag reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/admin/client.hpp"
#include "core/admin/endpoints_query.hpp"
#include "core/admin/logs.hpp"
#include "core/admin/metric_tag.hpp"
#include "core/http/rest.hpp"

namespace velmora::admin {
namespace {

// Builds the request URL for the pairs against a fixed local base and keeps only the text after
// '?', or an empty string when no query was produced.
std::string query_of(const QueryPairs& q) {
  auto base = url::Url::parse("http://127.0.0.1/v0/");
  auto u = rest::request_url(base.value(), "endpoints", q);
  std::string href(u.value().href());
  auto at = href.find('?');
  return at == std::string::npos ? "" : href.substr(at + 1);
}

// An empty networks list is treated like an absent one and emits no pair.
TEST(EndpointsQuery, NoFiltersGiveNoQuery) {
  EXPECT_TRUE(endpoints_query(GetEndpointsRequest{}).empty());
  GetEndpointsRequest req;
  req.networks = std::vector<std::string>{};
  EXPECT_TRUE(endpoints_query(req).empty());
}

TEST(EndpointsQuery, PairsInFixedOrder) {
  GetEndpointsRequest req;
  req.tag_labels = std::vector<std::string>{"t"};
  req.tag_ids = std::vector<std::int32_t>{1, -2};
  req.is_flat_rate = false;
  req.dedicated = true;
  req.labels = std::vector<std::string>{"l"};
  req.statuses = std::vector<std::string>{"s"};
  req.networks = std::vector<std::string>{"a", "b"};
  req.sort_direction = "desc";
  req.sort_by = "label";
  req.search = "a b&c";
  req.offset = -1;
  req.limit = 10;
  // Pair order is fixed by the builder, not by the order the fields were set. List keys get an
  // encoded [] and repeat once per element, a space becomes + and & becomes %26, and negative
  // numbers and a false flag are still sent.
  EXPECT_EQ(query_of(endpoints_query(req)),
            "limit=10&offset=-1&search=a+b%26c&sort_by=label&sort_direction=desc"
            "&networks%5B%5D=a&networks%5B%5D=b&statuses%5B%5D=s&labels%5B%5D=l"
            "&dedicated=true&is_flat_rate=false&tag_ids%5B%5D=1&tag_ids%5B%5D=-2"
            "&tag_labels%5B%5D=t");
}

TEST(EndpointLogsQuery, WindowAlwaysThenSetOptions) {
  GetEndpointLogsRequest req;
  // from and to are always sent, empty when unset. The other options appear only once given, with
  // include_details before next_at.
  EXPECT_EQ(query_of(endpoint_logs_query(req)), "from=&to=");
  req.from = "2024-01-01T00:00:00+00:00";
  req.to = "b";
  req.next_at = "c";
  req.include_details = false;
  EXPECT_EQ(query_of(endpoint_logs_query(req)),
            "from=2024-01-01T00%3A00%3A00%2B00%3A00&to=b&include_details=false&next_at=c");
}

TEST(BuildPath, ParametersAreOneSegmentEach) {
  // Each parameter value is percent-encoded as one segment, so / becomes %2F and a space %20
  // rather than +. The literal pieces are kept as written.
  auto p = build_path({"endpoints/", {"id", "abc/def"}, "/tags/", {"tag_id", "a b"}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value(), "endpoints/abc%2Fdef/tags/a%20b");
  // Empty values and the dot segments are refused with a Config error instead of being encoded.
  for (const char* bad : {"", ".", ".."}) {
    auto r = build_path({"endpoints/", {"id", bad}});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().which(), SdkError::Case::Config);
  }
}

struct TagCase {
  const char* name;
  const char* json;
  std::vector<std::string> tags;
  const char* error;  // nullptr: success
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.json; }

class MetricTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(MetricTag, Reads) {
  const auto& c = GetParam();
  json::Reader r(c.json);
  // out starts non-empty so that each success case shows its contents are replaced; null, for
  // example, leaves an empty list.
  std::vector<std::string> out{"stale"};
  bool ok = read_metric_tag(r, out);
  if (c.error == nullptr) {
    ASSERT_TRUE(ok) << r.error().display();
    EXPECT_EQ(out, c.tags);
  } else {
    ASSERT_FALSE(ok);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// The object case shows that the message reprints the offending value compactly with its keys in
// sorted order, not as written; the nested array is compacted too.
INSTANTIATE_TEST_SUITE_P(
    Forms, MetricTag,
    ::testing::Values(
        TagCase{"null", "null", {}, nullptr}, TagCase{"string", "\"total\"", {"total"}, nullptr},
        TagCase{"array", "[\"network\",\"arb\"]", {"network", "arb"}, nullptr},
        TagCase{"empty_array", "[]", {}, nullptr},
        TagCase{"number_in_array", "[\"a\",1]", {}, "expected string in tag array, got 1"},
        TagCase{"array_in_array", "[[1, 2]]", {}, "expected string in tag array, got [1,2]"},
        TagCase{"null_in_array", "[null]", {}, "expected string in tag array, got null"},
        TagCase{"object", "{\"b\": 2, \"a\": 1}", {},
                "expected string or array of strings for tag, got {\"a\":1,\"b\":2}"},
        TagCase{"bool", "true", {}, "expected string or array of strings for tag, got true"},
        TagCase{"float", "1.5", {}, "expected string or array of strings for tag, got 1.5"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::admin

namespace velmora::admin {
namespace {

// A repeated key decodes without error, and the later entry replaces the earlier one whole, so its
// missing wss_url comes out absent rather than being taken from the first.
TEST(EndpointUrls, RepeatedMapKeyKeepsOnlyTheLastValue) {
  auto r = decode_json<GetEndpointUrlsData>(
      R"({"http_url":"H","multichain_urls":{"n":{"http_url":"A","wss_url":"wA"},"n":{"http_url":"B"}}})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r.value().multichain_urls->size(), 1u);
  const auto& e = r.value().multichain_urls->at("n");
  EXPECT_EQ(e.http_url, "B");
  EXPECT_FALSE(e.wss_url.has_value());
}

}  // namespace
}  // namespace velmora::admin
