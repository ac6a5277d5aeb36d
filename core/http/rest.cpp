/*
 * Builds each REST request from a base URL, a relative path and query pairs, sends it through an
 * HttpClient, and turns the response into a Result. build goes through request_url and fills in
 * the method, the URL's href, the body and status_first. json_text and text_first_unit finish
 * through send_for_text, while status_first_unit checks the status before any body error. Failures
 * from joining or sending come back unchanged.
 */
#include "core/http/rest.hpp"

#include "core/text.hpp"

namespace velmora::rest {

namespace {

// Only 2xx succeeds; any 1xx or 3xx reaching here becomes an Api error.
bool success(std::uint16_t s) { return s >= 200 && s <= 299; }

Result<http::HttpRequest> build(const url::Url& base, std::string method, std::string_view path,
                                const Query& query, std::optional<std::string> body,
                                bool status_first, bool open_query = false) {
  auto u = request_url(base, path, query, open_query);
  // A path that cannot be joined returns before anything is sent.
  if (!u.ok()) return std::move(u).error();
  http::HttpRequest r;
  r.method = std::move(method);
  r.url = u->href();
  r.body = std::move(body);
  // True only from status_first_unit.
  r.status_first = status_first;
  return r;
}

}  // namespace

Result<url::Url> request_url(const url::Url& base, std::string_view path, const Query& query,
                             bool open_query) {
  auto u = base.join(path);
  if (!u.ok()) return u;
  // The query is opened only with pairs or open_query; an empty Query with open_query gives a bare
  // "?".
  if (!query.empty() || open_query) url::append_query_pairs(u.value(), query, open_query);
  return u;
}

rt::Task<Result<std::string>> send_for_text(const http::HttpClient& client,
                                            http::HttpRequest request) {
  Result<http::HttpResponse> r = co_await client.send(std::move(request));
  if (!r.ok()) co_return std::move(r).error();
  http::HttpResponse& resp = r.value();
  // A body read error wins over the status, so even a 2xx returns Http.
  if (resp.body_error) co_return SdkError::http(std::move(*resp.body_error));
  // The text is converted before the status is checked, so an Api error carries it.
  std::string text = velmora::utf8_lossy(std::move(resp.body));
  if (success(resp.status)) co_return text;
  co_return SdkError::api(resp.status, std::move(text));
}

rt::Task<Result<std::string>> json_text(std::shared_ptr<http::HttpClient> client,
                                        const url::Url& base, std::string method,
                                        std::string path, Query query,
                                        std::optional<std::string> body, bool open_query) {
  auto req = build(base, std::move(method), path, query, std::move(body), false, open_query);
  if (!req.ok()) co_return std::move(req).error();
  co_return co_await send_for_text(*client, std::move(req).value());
}

rt::Task<Result<void>> text_first_unit(std::shared_ptr<http::HttpClient> client,
                                       const url::Url& base, std::string method, std::string path,
                                       Query query, std::optional<std::string> body) {
  auto req = build(base, std::move(method), path, query, std::move(body), false);
  if (!req.ok()) co_return std::move(req).error();
  Result<std::string> text = co_await send_for_text(*client, std::move(req).value());
  if (!text.ok()) co_return std::move(text).error();
  co_return Result<void>();
}

rt::Task<Result<void>> status_first_unit(std::shared_ptr<http::HttpClient> client,
                                         const url::Url& base, std::string method,
                                         std::string path, Query query,
                                         std::optional<std::string> body) {
  auto req = build(base, std::move(method), path, query, std::move(body), true);
  if (!req.ok()) co_return std::move(req).error();
  Result<http::HttpResponse> r = co_await client->send(std::move(req).value());
  if (!r.ok()) co_return std::move(r).error();
  http::HttpResponse& resp = r.value();
  // On success a body error is ignored, unlike send_for_text, which checks it first.
  if (success(resp.status)) co_return Result<void>();
  if (resp.body_error) co_return SdkError::http(std::move(*resp.body_error));
  co_return SdkError::api(resp.status, velmora::utf8_lossy(std::move(resp.body)));
}

}  // namespace velmora::rest
