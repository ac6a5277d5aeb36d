// SQL API: run SQL text against a data cluster and read a cluster's schema.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/runtime/task.hpp"
#include "core/sql/rows.hpp"
#include "velmora/records/sql.hpp"

namespace velmora::sql {

// The decoded result of a query. Read like the generated records (object or
// array form, every field required); `data` keeps each row as read.
struct QueryResponse {
  std::vector<ColumnMeta> meta;
  Rows data;
  std::int64_t rows = 0;
  std::int64_t rows_before_limit_at_least = 0;
  QueryStatistics statistics;
  std::int64_t credits = 0;
};
bool read(json::Reader& r, QueryResponse& out);

// POST "query" with {"query":...,"clusterId":...}; the SQL text is sent as
// data, as it is.
rt::Task<Result<QueryResponse>> query(SdkConfig cfg, std::string query, std::string cluster_id);

// GET "schema/{cluster_id}"; the id is one percent-encoded path segment.
rt::Task<Result<ChainSchema>> get_schema(SdkConfig cfg, std::string cluster_id);

}  // namespace velmora::sql
