// Key-value store operations: sets (one string value under a key) and lists
// (an ordered sequence of string items under a key). Each operation joins its
// path to the key-value base URL, sends through the keyed HTTP client and
// ends with the JSON-result ending or the status-first unit ending.
//
// Keys and items are path parameters: each is percent-encoded as exactly one
// path segment, and "", "." and ".." are refused with a Config error before
// any request is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/runtime/task.hpp"
#include "velmora/records/kvstore.hpp"

namespace velmora::kvstore {

using OptI64 = std::optional<std::int64_t>;
using OptStr = std::optional<std::string>;
using OptStrs = std::optional<std::vector<std::string>>;
using OptStrMap = std::optional<std::map<std::string, std::string>>;

// The wrapper in which the service returns a single set's value and a
// membership answer; the operations hand out its `data` only.
template <class T>
struct ApiResponse {
  T data{};
};

template <class T>
bool read(json::Reader& r, ApiResponse<T>& out) {
  static const json::FieldSpec fields[] = {{"data", json::Presence::Required}};
  return r.read_record(
      "struct ApiResponse", fields, 1,
      [](void* ctx, json::Reader& rr, std::size_t) {
        return read(rr, static_cast<ApiResponse<T>*>(ctx)->data);
      },
      nullptr, &out);
}

// Query pairs of the paged reads: `limit` then `cursor`, each only when given
// (an empty cursor is still sent).
std::vector<std::pair<std::string, std::string>> page_query(const OptI64& limit,
                                                            const OptStr& cursor);

// POST "sets"
rt::Task<Result<void>> create_set(SdkConfig cfg, std::string key, std::string value);
// GET "sets?" with limit / cursor
rt::Task<Result<GetSetsResponse>> get_sets(SdkConfig cfg, OptI64 limit, OptStr cursor);
// GET "sets/{key}"
rt::Task<Result<GetSetResponse>> get_set(SdkConfig cfg, std::string key);
// POST "sets/bulk"
rt::Task<Result<void>> bulk_sets(SdkConfig cfg, OptStrMap add_sets, OptStrs delete_sets);
// DELETE "sets/{key}"
rt::Task<Result<void>> delete_set(SdkConfig cfg, std::string key);
// POST "lists"
rt::Task<Result<void>> create_list(SdkConfig cfg, std::string key, std::vector<std::string> items);
// GET "lists?" with limit / cursor
rt::Task<Result<GetListsResponse>> get_lists(SdkConfig cfg, OptI64 limit, OptStr cursor);
// GET "lists/{key}?" with limit / cursor
rt::Task<Result<GetListResponse>> get_list(SdkConfig cfg, std::string key, OptI64 limit,
                                           OptStr cursor);
// PATCH "lists/{key}"
rt::Task<Result<void>> update_list(SdkConfig cfg, std::string key, OptStrs add_items,
                                   OptStrs remove_items);
// POST "lists/{key}/items"
rt::Task<Result<void>> add_list_item(SdkConfig cfg, std::string key, std::string item);
// GET "lists/{key}/contains/{item}"
rt::Task<Result<ListContainsItemResponse>> list_contains_item(SdkConfig cfg, std::string key,
                                                              std::string item);
// DELETE "lists/{key}/items/{item}"
rt::Task<Result<void>> delete_list_item(SdkConfig cfg, std::string key, std::string item);
// DELETE "lists/{key}"
rt::Task<Result<void>> delete_list(SdkConfig cfg, std::string key);

}  // namespace velmora::kvstore
