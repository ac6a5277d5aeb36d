/*
 * Each operation builds a path relative to the webhooks base URL, plus an optional query and JSON
 * body, and hands them to the REST layer with the config's keyed client. There are three endings.
 * One decodes the JSON reply into T. One does the same but withholds a reply that does not decode,
 * for replies holding webhooks. One checks only the status. Every path parameter goes through
 * url::path_segment first, and a refusal is returned before any request is sent.
 */
#include "core/webhooks/webhooks.hpp"

#include <utility>

#include "core/http/rest.hpp"
#include "core/records_support.hpp"
#include "core/url/url.hpp"

namespace velmora::webhooks {

namespace {

// "webhooks/{id}" followed by `suffix`.
Result<std::string> webhook_path(std::string_view param, std::string_view id,
                                 std::string_view suffix = {}) {
  // The id is percent-encoded as a single segment, so an id "a/b" becomes "a%2Fb". An id of "",
  // "." or ".." fails here with a Config error naming `param`.
  auto seg = url::path_segment(param, id);
  if (!seg) return std::move(seg).error();
  std::string path = "webhooks/";
  path += seg.value();
  // The suffix is appended unencoded, so it may carry its own '/' (for example "/pause" gives
  // "webhooks/<id>/pause").
  path += suffix;
  return path;
}

// JSON-result ending decoded into T. Each coroutine keeps `cfg` in its frame,
// so the base URL it lends to the REST road stays alive until the road ends.
template <class T>
rt::Task<Result<T>> send_for(SdkConfig cfg, const char* verb, std::string path,
                             std::optional<std::string> body, rest::Query query = {},
                             bool open_query = false) {
  auto text = co_await rest::json_text(cfg->keyed_client, cfg->webhooks_base, verb, std::move(path),
                                       std::move(query), std::move(body), open_query);
  // A transport or status error is passed on as is, and nothing is decoded.
  if (!text) co_return std::move(text).error();
  co_return decode_json<T>(std::move(text.value()));
}

// JSON-result ending for replies that hold webhooks, whose destination
// attributes carry the security token: a reply that does not decode is
// withheld.
template <class T>
rt::Task<Result<T>> send_for_withholding(SdkConfig cfg, const char* verb, std::string path,
                                         std::optional<std::string> body, rest::Query query = {},
                                         bool open_query = false) {
  auto text = co_await rest::json_text(cfg->keyed_client, cfg->webhooks_base, verb, std::move(path),
                                       std::move(query), std::move(body), open_query);
  if (!text) co_return std::move(text).error();
  co_return decode_json_withheld<T>(text.value());
}

// Status-first unit ending: a 2xx response is dropped unread.
rt::Task<Result<void>> send_for_unit(SdkConfig cfg, const char* verb, std::string path,
                                     std::optional<std::string> body = std::nullopt) {
  // The braces are an empty query; unit operations never send one.
  co_return co_await rest::status_first_unit(cfg->keyed_client, cfg->webhooks_base, verb,
                                             std::move(path), {}, std::move(body));
}

}  // namespace

rt::Task<Result<ListWebhooksResponse>> list_webhooks(SdkConfig cfg, GetWebhooksParams params) {
  rest::Query query;
  // A parameter is added only when set, so a call with neither still sends no query pairs.
  if (params.limit) query.emplace_back("limit", std::to_string(*params.limit));
  if (params.offset) query.emplace_back("offset", std::to_string(*params.offset));
  // The final true opens the query, so the request path keeps its '?' even when there are no
  // pairs.
  co_return co_await send_for_withholding<ListWebhooksResponse>(std::move(cfg), "GET", "webhooks", std::nullopt,
                                                    std::move(query), true);
}

rt::Task<Result<void>> delete_all_webhooks(SdkConfig cfg) {
  co_return co_await send_for_unit(std::move(cfg), "DELETE", "webhooks");
}

rt::Task<Result<Webhook>> get_webhook(SdkConfig cfg, std::string id) {
  // "id" is the parameter name that a refused value is reported under.
  auto path = webhook_path("id", id);
  if (!path) co_return std::move(path).error();
  co_return co_await send_for_withholding<Webhook>(std::move(cfg), "GET", std::move(path.value()), std::nullopt);
}

rt::Task<Result<Webhook>> update_webhook(SdkConfig cfg, std::string id, UpdateWebhookParams params) {
  auto path = webhook_path("id", id);
  if (!path) co_return std::move(path).error();
  // The body is the encoded params, sent as the PATCH body.
  co_return co_await send_for_withholding<Webhook>(std::move(cfg), "PATCH", std::move(path.value()),
                                       encode_json(params));
}

rt::Task<Result<void>> delete_webhook(SdkConfig cfg, std::string id) {
  auto path = webhook_path("id", id);
  if (!path) co_return std::move(path).error();
  co_return co_await send_for_unit(std::move(cfg), "DELETE", std::move(path.value()));
}

rt::Task<Result<void>> pause_webhook(SdkConfig cfg, std::string id) {
  auto path = webhook_path("id", id, "/pause");
  if (!path) co_return std::move(path).error();
  co_return co_await send_for_unit(std::move(cfg), "POST", std::move(path.value()));
}

rt::Task<Result<void>> activate_webhook(SdkConfig cfg, std::string id, StartFrom start_from) {
  auto path = webhook_path("id", id, "/activate");
  if (!path) co_return std::move(path).error();
  // The activation body is built from start_from alone.
  ActivateWebhookParams body;
  body.start_from = start_from;
  co_return co_await send_for_unit(std::move(cfg), "POST", std::move(path.value()),
                                   encode_json(body));
}

rt::Task<Result<WebhookEnabledCountResponse>> get_enabled_count(SdkConfig cfg) {
  // The count reply holds no webhook, so the plain decoding ending is used rather than the
  // withholding one.
  co_return co_await send_for<WebhookEnabledCountResponse>(std::move(cfg), "GET",
                                                           "webhooks/enabled_count", std::nullopt);
}

rt::Task<Result<Webhook>> create_webhook_from_template(SdkConfig cfg,
                                                       CreateWebhookFromTemplateParams params) {
  // Every template id is plain letters, so encoding leaves it unchanged. Index 0, for example,
  // yields "evmWalletFilter".
  auto seg = url::path_segment("template_id", template_id(params.template_args));
  if (!seg) co_return std::move(seg).error();
  // For the first kind the path is "webhooks/template/evmWalletFilter".
  co_return co_await send_for_withholding<Webhook>(std::move(cfg), "POST", "webhooks/template/" + seg.value(),
                                       encode_json(params));
}

rt::Task<Result<Webhook>> update_webhook_template(SdkConfig cfg, std::string webhook_id,
                                                  UpdateWebhookTemplateParams params) {
  // The template segment is checked before the webhook id, so it is encoded before the suffix is
  // built.
  auto seg = url::path_segment("template_id", template_id(params.template_args));
  if (!seg) co_return std::move(seg).error();
  // For example, webhook_id "w 1" with the third kind gives
  // "webhooks/w%201/template/evmAbiFilter".
  auto path = webhook_path("webhook_id", webhook_id, "/template/" + seg.value());
  if (!path) co_return std::move(path).error();
  co_return co_await send_for_withholding<Webhook>(std::move(cfg), "PATCH", std::move(path.value()),
                                       encode_json(params));
}

}  // namespace velmora::webhooks
