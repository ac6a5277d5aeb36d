/*
 * Maps each key-value operation onto one REST call. Every operation first builds its path,
 * encoding keys and items through url::path_segment and returning that error before any request
 * exists, and builds a JSON body with encode_json when one is needed. GETs go through fetch, which
 * takes the response text and decodes it into a record. fetch_page adds the limit and cursor
 * query, and fetch_data unwraps the {"data": ...} wrapper. Writes and deletes go through
 * send_unit, which yields only success or an error. SdkConfig is taken by value into each
 * coroutine frame.
 */
#include "core/kvstore/client.hpp"

#include <utility>

#include "core/http/rest.hpp"
#include "core/records_support.hpp"
#include "core/url/url.hpp"

namespace velmora::kvstore {

namespace {

// Every coroutine below keeps `cfg` in its frame, so the base URL it lends to
// the REST road stays alive until the road ends.

template <class T>
rt::Task<Result<T>> fetch(SdkConfig cfg, std::string path, rest::Query query = {},
                          bool open_query = false) {
  // A GET with no body; open_query is passed on so the paged reads can ask for a bare "?".
  auto text = co_await rest::json_text(cfg->keyed_client, cfg->kvstore_base, "GET",
                                       std::move(path), std::move(query), std::nullopt,
                                       open_query);
  // A transport or status failure is returned as it is, before any decoding.
  if (!text) co_return std::move(text).error();
  // Text that does not decode into T becomes the Decode error from decode_json.
  co_return decode_json<T>(std::move(text.value()));
}

// The paged reads: `limit` and `cursor` as query pairs, and the query always
// opened (a bare "?" when neither is given).
template <class T, class Params>
rt::Task<Result<T>> fetch_page(SdkConfig cfg, std::string path, Params params) {
  // The query is always opened here, so get_sets with neither limit nor cursor still requests
  // "sets?".
  co_return co_await fetch<T>(std::move(cfg), std::move(path), page_query(params.limit, params.cursor),
                              true);
}

// The single-value reads come wrapped in {"data": ...}; the wrapper is dropped.
template <class T>
rt::Task<Result<T>> fetch_data(SdkConfig cfg, std::string path) {
  // ApiResponse requires "data", so a reply without it fails as a decode error rather than
  // yielding an empty T.
  auto wrapped = co_await fetch<ApiResponse<T>>(std::move(cfg), std::move(path));
  if (!wrapped) co_return std::move(wrapped).error();
  co_return std::move(wrapped.value().data);
}

rt::Task<Result<void>> send_unit(SdkConfig cfg, const char* verb, std::string path,
                                 std::optional<std::string> body = std::nullopt) {
  // The query is always empty here; a body is sent only when a caller passes one, and the DELETE
  // calls pass none.
  co_return co_await rest::status_first_unit(cfg->keyed_client, cfg->kvstore_base, verb,
                                             std::move(path), {}, std::move(body));
}

// "<prefix><key>" with the key as one encoded segment.
Result<std::string> key_path(const char* prefix, std::string_view key) {
  // A refused key such as "", "." or ".." returns the encoding error, and no path is built.
  auto seg = url::path_segment("key", key);
  if (!seg) return std::move(seg).error();
  return prefix + seg.value();
}

// "lists/<key>/<middle>/<item>" with key and item as one segment each.
Result<std::string> item_path(std::string_view key, const char* middle, std::string_view item) {
  auto k = url::path_segment("key", key);
  if (!k) return std::move(k).error();
  auto i = url::path_segment("item", item);
  if (!i) return std::move(i).error();
  // middle carries its own slashes, so key "k", item "x" and "/contains/" give
  // "lists/k/contains/x".
  return "lists/" + k.value() + middle + i.value();
}

}  // namespace

// limit 50 with cursor "" gives [("limit","50"),("cursor","")], and neither pair is added when its
// optional is unset.
rest::Query page_query(const OptI64& limit, const OptStr& cursor) {
  rest::Query q;
  if (limit) q.emplace_back("limit", std::to_string(*limit));
  if (cursor) q.emplace_back("cursor", *cursor);
  return q;
}

rt::Task<Result<void>> create_set(SdkConfig cfg, std::string key, std::string value) {
  CreateSetParams body{std::move(key), std::move(value)};
  co_return co_await send_unit(std::move(cfg), "POST", "sets", encode_json(body));
}

rt::Task<Result<GetSetsResponse>> get_sets(SdkConfig cfg, OptI64 limit, OptStr cursor) {
  GetSetsParams params{limit, std::move(cursor)};
  co_return co_await fetch_page<GetSetsResponse>(std::move(cfg), "sets", std::move(params));
}

rt::Task<Result<GetSetResponse>> get_set(SdkConfig cfg, std::string key) {
  // The key is validated before any request is built, so a bad key never reaches the network.
  auto path = key_path("sets/", key);
  if (!path) co_return std::move(path).error();
  co_return co_await fetch_data<GetSetResponse>(std::move(cfg), std::move(path.value()));
}

rt::Task<Result<void>> bulk_sets(SdkConfig cfg, OptStrMap add_sets, OptStrs delete_sets) {
  // Both parts are optional and are passed to the record encoder as they are.
  BulkSetsParams body{std::move(add_sets), std::move(delete_sets)};
  co_return co_await send_unit(std::move(cfg), "POST", "sets/bulk", encode_json(body));
}

rt::Task<Result<void>> delete_set(SdkConfig cfg, std::string key) {
  auto path = key_path("sets/", key);
  if (!path) co_return std::move(path).error();
  co_return co_await send_unit(std::move(cfg), "DELETE", std::move(path.value()));
}

rt::Task<Result<void>> create_list(SdkConfig cfg, std::string key, std::vector<std::string> items) {
  CreateListParams body{std::move(key), std::move(items)};
  co_return co_await send_unit(std::move(cfg), "POST", "lists", encode_json(body));
}

rt::Task<Result<GetListsResponse>> get_lists(SdkConfig cfg, OptI64 limit, OptStr cursor) {
  GetListsParams params{limit, std::move(cursor)};
  co_return co_await fetch_page<GetListsResponse>(std::move(cfg), "lists", std::move(params));
}

rt::Task<Result<GetListResponse>> get_list(SdkConfig cfg, std::string key, OptI64 limit,
                                           OptStr cursor) {
  auto path = key_path("lists/", key);
  if (!path) co_return std::move(path).error();
  GetListParams params{limit, std::move(cursor)};
  // The encoded key path is followed by the paged query, as in "lists/<key>?limit=10".
  co_return co_await fetch_page<GetListResponse>(std::move(cfg), std::move(path.value()), std::move(params));
}

rt::Task<Result<void>> update_list(SdkConfig cfg, std::string key, OptStrs add_items,
                                   OptStrs remove_items) {
  auto path = key_path("lists/", key);
  if (!path) co_return std::move(path).error();
  UpdateListParams body{std::move(add_items), std::move(remove_items)};
  co_return co_await send_unit(std::move(cfg), "PATCH", std::move(path.value()),
                               encode_json(body));
}

rt::Task<Result<void>> add_list_item(SdkConfig cfg, std::string key, std::string item) {
  auto path = key_path("lists/", key);
  if (!path) co_return std::move(path).error();
  AddListItemParams body{std::move(item)};
  // "/items" goes after the encoded key segment, so the key's own characters cannot alter the
  // suffix.
  co_return co_await send_unit(std::move(cfg), "POST", std::move(path.value()) + "/items",
                               encode_json(body));
}

rt::Task<Result<ListContainsItemResponse>> list_contains_item(SdkConfig cfg, std::string key,
                                                              std::string item) {
  // The key and the item are each checked, and the first one refused is the error returned.
  auto path = item_path(key, "/contains/", item);
  if (!path) co_return std::move(path).error();
  co_return co_await fetch_data<ListContainsItemResponse>(std::move(cfg),
                                                          std::move(path.value()));
}

rt::Task<Result<void>> delete_list_item(SdkConfig cfg, std::string key, std::string item) {
  auto path = item_path(key, "/items/", item);
  if (!path) co_return std::move(path).error();
  co_return co_await send_unit(std::move(cfg), "DELETE", std::move(path.value()));
}

rt::Task<Result<void>> delete_list(SdkConfig cfg, std::string key) {
  auto path = key_path("lists/", key);
  if (!path) co_return std::move(path).error();
  co_return co_await send_unit(std::move(cfg), "DELETE", std::move(path.value()));
}

}  // namespace velmora::kvstore
