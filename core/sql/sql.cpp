/*
 * Decodes query results and issues the two SQL requests. read hands read_record a table of six
 * required field names and read_query_field, which fills the QueryResponse member matching each
 * index in that table. query and get_schema each send one request through rest::json_text against
 * the SQL base URL and decode the returned text. Any request or decode error is passed through as
 * the Result.
 */
#include "core/sql/sql.hpp"

#include <utility>

#include "core/http/rest.hpp"
#include "core/records_support.hpp"
#include "core/url/url.hpp"

namespace velmora::sql {

namespace {

bool read_query_field(void* ctx, json::Reader& r, std::size_t i) {
  auto& v = *static_cast<QueryResponse*>(ctx);
  // Indexes follow the order of the fields table in read, so the two must be changed together.
  switch (i) {
    case 0: return read(r, v.meta);
    case 1: return read_rows(r, v.data);
    case 2: return r.read_i64(v.rows);
    case 3: return r.read_i64(v.rows_before_limit_at_least);
    case 4: return read(r, v.statistics);
    case 5: return r.read_i64(v.credits);
    default: return false;
  }
}

}  // namespace

bool read(json::Reader& r, QueryResponse& out) {
  static const json::FieldSpec fields[] = {
      {"meta", json::Presence::Required},
      {"data", json::Presence::Required},
      {"rows", json::Presence::Required},
      {"rows_before_limit_at_least", json::Presence::Required},
      {"statistics", json::Presence::Required},
      {"credits", json::Presence::Required},
  };
  return r.read_record("struct QueryResponse", fields, 6, &read_query_field, nullptr, &out);
}

// Each coroutine keeps `cfg` in its frame, so the base URL it lends to the
// REST road stays alive until the road ends.
rt::Task<Result<QueryResponse>> query(SdkConfig cfg, std::string query, std::string cluster_id) {
  QueryParams body;
  body.query = std::move(query);
  body.cluster_id = std::move(cluster_id);
  auto text = co_await rest::json_text(cfg->keyed_client, cfg->sql_base, "POST", "query", {},
                                       encode_json(body));
  if (!text) co_return std::move(text).error();
  co_return decode_json<QueryResponse>(std::move(text.value()));
}

rt::Task<Result<ChainSchema>> get_schema(SdkConfig cfg, std::string cluster_id) {
  // An id that cannot be made a path segment ends the task with that error before any request is
  // sent.
  auto segment = url::path_segment("cluster_id", cluster_id);
  if (!segment) co_return std::move(segment).error();
  auto text = co_await rest::json_text(cfg->keyed_client, cfg->sql_base, "GET",
                                       "schema/" + segment.value());
  if (!text) co_return std::move(text).error();
  co_return decode_json<ChainSchema>(std::move(text.value()));
}

}  // namespace velmora::sql
