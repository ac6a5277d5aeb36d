/*
 * Turns the endpoint-listing filters into query pairs through one add overload per field type, in
 * the fixed field order below.
 */
#include "core/admin/endpoints_query.hpp"

#include <string>

namespace velmora::admin {
namespace {

void add(QueryPairs& q, const char* key, const std::optional<std::string>& v) {
  if (v) q.emplace_back(key, *v);
}
void add(QueryPairs& q, const char* key, const std::optional<std::int32_t>& v) {
  if (v) q.emplace_back(key, std::to_string(*v));
}
// Booleans are spelled true or false in lowercase; integers go through std::to_string, so -5
// becomes "-5".
void add(QueryPairs& q, const char* key, const std::optional<bool>& v) {
  if (v) q.emplace_back(key, *v ? "true" : "false");
}
// List fields repeat their "[]" key once per element, so networks ["a","b"] gives networks[]=a and
// networks[]=b; an unset list and an empty list both add nothing.
void add(QueryPairs& q, const char* key, const std::optional<std::vector<std::string>>& v) {
  if (!v) return;
  for (const auto& e : *v) q.emplace_back(key, e);
}
void add(QueryPairs& q, const char* key, const std::optional<std::vector<std::int32_t>>& v) {
  if (!v) return;
  for (auto e : *v) q.emplace_back(key, std::to_string(e));
}

}  // namespace

QueryPairs endpoints_query(const GetEndpointsRequest& req) {
  QueryPairs q;
  add(q, "limit", req.limit);
  add(q, "offset", req.offset);
  add(q, "search", req.search);
  add(q, "sort_by", req.sort_by);
  add(q, "sort_direction", req.sort_direction);
  add(q, "networks[]", req.networks);
  add(q, "statuses[]", req.statuses);
  add(q, "labels[]", req.labels);
  add(q, "dedicated", req.dedicated);
  add(q, "is_flat_rate", req.is_flat_rate);
  add(q, "tag_ids[]", req.tag_ids);
  add(q, "tag_labels[]", req.tag_labels);
  return q;
}

}  // namespace velmora::admin
