/*
 * Implements the Streams operations as coroutines that build a path, an optional query and a JSON
 * body, then await one REST request against the Streams base URL. Replies that carry stream
 * records go through send_for_withholding, other JSON replies through send_for, and body-less
 * operations through status_first_unit via unit_on_stream. Every path holding a stream id is built
 * by stream_path, so a refused id fails before any request is made. Request errors are returned
 * unchanged in the Result.
 */
#include "core/streams/client.hpp"

#include <utility>

#include "core/http/rest.hpp"
#include "core/records_support.hpp"
#include "core/url/url.hpp"

namespace velmora::streams {

namespace {

// JSON-result ending decoded into T.
template <class T>
rt::Task<Result<T>> send_for(SdkConfig cfg, std::string method, std::string path,
                             rest::Query query = {}, std::optional<std::string> body = std::nullopt,
                             bool open_query = false) {
  auto text = co_await rest::json_text(cfg->keyed_client, cfg->streams_base, std::move(method),
                                       std::move(path), std::move(query), std::move(body),
                                       open_query);
  // A failed request returns its error as is; only successful text is decoded into T.
  if (!text) co_return std::move(text).error();
  co_return decode_json<T>(std::move(text.value()));
}

// JSON-result ending for replies that hold streams, whose destination
// attributes carry credentials: a reply that does not decode is withheld.
template <class T>
rt::Task<Result<T>> send_for_withholding(SdkConfig cfg, std::string method, std::string path,
                                         rest::Query query = {},
                                         std::optional<std::string> body = std::nullopt,
                                         bool open_query = false) {
  auto text = co_await rest::json_text(cfg->keyed_client, cfg->streams_base, std::move(method),
                                       std::move(path), std::move(query), std::move(body),
                                       open_query);
  if (!text) co_return std::move(text).error();
  co_return decode_json_withheld<T>(text.value());
}

// "streams/<id><suffix>" with the id as one percent-encoded segment.
Result<std::string> stream_path(std::string_view id, std::string_view suffix = {}) {
  // For example, id "abc" with suffix "/pause" gives "streams/abc/pause"; an id that path_segment
  // refuses yields its error instead of a path.
  auto seg = url::path_segment("id", id);
  if (!seg) return std::move(seg).error();
  std::string path = "streams/";
  path += seg.value();
  path += suffix;
  return path;
}

// suffix is kept as a view in the lazy frame; every caller passes a string literal or an empty
// view, so it outlives the task.
rt::Task<Result<void>> unit_on_stream(SdkConfig cfg, const char* method, std::string id,
                                      std::string_view suffix) {
  auto path = stream_path(id, suffix);
  if (!path) co_return std::move(path).error();
  co_return co_await rest::status_first_unit(cfg->keyed_client, cfg->streams_base, method,
                                             std::move(path.value()));
}

}  // namespace

rt::Task<Result<Stream>> create_stream(SdkConfig cfg, CreateStreamParams params) {
  std::string body = encode_json(params);
  co_return co_await send_for_withholding<Stream>(std::move(cfg), "POST", "streams", {}, std::move(body));
}

rt::Task<Result<ListStreamsResponse>> list_streams(SdkConfig cfg, ListStreamsParams p) {
  rest::Query q;
  // Only the parameters that are set are added, in this fixed order, with numbers written in
  // decimal by std::to_string.
  if (p.stream_type) q.emplace_back("type", std::move(*p.stream_type));
  if (p.offset) q.emplace_back("offset", std::to_string(*p.offset));
  if (p.limit) q.emplace_back("limit", std::to_string(*p.limit));
  if (p.order_by) q.emplace_back("order_by", std::move(*p.order_by));
  if (p.order_direction) q.emplace_back("order_direction", std::move(*p.order_direction));
  // open_query is true only for listing; every other call here leaves it at its default of false.
  co_return co_await send_for_withholding<ListStreamsResponse>(std::move(cfg), "GET", "streams", std::move(q),
                                                   std::nullopt, /*open_query=*/true);
}

rt::Task<Result<void>> delete_all_streams(SdkConfig cfg) {
  // No id is involved, so the request goes straight to status_first_unit without stream_path.
  co_return co_await rest::status_first_unit(cfg->keyed_client, cfg->streams_base, "DELETE",
                                             "streams");
}

rt::Task<Result<Stream>> get_stream(SdkConfig cfg, std::string id) {
  auto path = stream_path(id);
  if (!path) co_return std::move(path).error();
  co_return co_await send_for_withholding<Stream>(std::move(cfg), "GET", std::move(path.value()));
}

rt::Task<Result<Stream>> update_stream(SdkConfig cfg, std::string id, UpdateStreamParams params) {
  // A refused id ends the task before the body is encoded or any request is made.
  auto path = stream_path(id);
  if (!path) co_return std::move(path).error();
  std::string body = encode_json(params);
  co_return co_await send_for_withholding<Stream>(std::move(cfg), "PATCH", std::move(path.value()), {},
                                      std::move(body));
}

rt::Task<Result<void>> delete_stream(SdkConfig cfg, std::string id) {
  // Not a coroutine itself: it returns the lazy task of unit_on_stream, which holds cfg and id in
  // its own frame, so nothing runs until the caller awaits it.
  return unit_on_stream(std::move(cfg), "DELETE", std::move(id), {});
}

rt::Task<Result<void>> activate_stream(SdkConfig cfg, std::string id) {
  return unit_on_stream(std::move(cfg), "POST", std::move(id), "/activate");
}

rt::Task<Result<void>> pause_stream(SdkConfig cfg, std::string id) {
  return unit_on_stream(std::move(cfg), "POST", std::move(id), "/pause");
}

rt::Task<Result<TestFilterResponse>> test_filter(SdkConfig cfg, TestFilterParams params) {
  std::string body = encode_json(params);
  // Filter-test replies go through send_for, so a failed decode is not withheld as stream replies
  // are.
  co_return co_await send_for<TestFilterResponse>(std::move(cfg), "POST", "streams/test_filter", {},
                                                  std::move(body));
}

rt::Task<Result<EnabledCountResponse>> get_enabled_count(SdkConfig cfg, OptStr stream_type) {
  rest::Query q;
  if (stream_type) q.emplace_back("type", std::move(*stream_type));
  co_return co_await send_for<EnabledCountResponse>(std::move(cfg), "GET", "streams/enabled_count",
                                                    std::move(q));
}

}  // namespace velmora::streams
