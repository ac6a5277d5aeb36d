// The REST road shared by every service: join a relative path to a service
// base URL, append the query, send through a client, and finish with one of
// the three endings (JSON text, text-first unit, status-first unit).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/runtime/task.hpp"
#include "core/url/url.hpp"

namespace velmora::rest {

using Query = std::vector<std::pair<std::string, std::string>>;

// The joined URL with the query pairs form-encoded; InvalidUrl when the path
// cannot be joined. No "?" when there are no pairs, unless `open_query`: then
// the query is always opened and a URL without pairs ends with a bare "?".
Result<url::Url> request_url(const url::Url& base, std::string_view path, const Query& query,
                             bool open_query = false);

// JSON-result ending: reads the whole body as text (invalid UTF-8 becomes
// U+FFFD), then 2xx gives the text, any other status Api(status, text).
// A failure while reading the body is Http whatever the status.
// `base` must stay alive until the task ends (it lives in the SdkConfig).
// `open_query` as for request_url (paged listings that always send a "?").
rt::Task<Result<std::string>> json_text(std::shared_ptr<http::HttpClient> client,
                                        const url::Url& base, std::string method,
                                        std::string path, Query query = {},
                                        std::optional<std::string> body = std::nullopt,
                                        bool open_query = false);

// Text-first unit ending: as json_text, but a 2xx status discards the text.
rt::Task<Result<void>> text_first_unit(std::shared_ptr<http::HttpClient> client,
                                       const url::Url& base, std::string method, std::string path,
                                       Query query = {},
                                       std::optional<std::string> body = std::nullopt);

// Status-first unit ending: a 2xx status ends the call without reading the
// body; any other status reads it for Api(status, text) (Http if unreadable).
rt::Task<Result<void>> status_first_unit(std::shared_ptr<http::HttpClient> client,
                                         const url::Url& base, std::string method,
                                         std::string path, Query query = {},
                                         std::optional<std::string> body = std::nullopt);

// The pieces, for roads that build their own request (extra headers):
// sends `request` and applies the JSON-result ending.
rt::Task<Result<std::string>> send_for_text(const http::HttpClient& client,
                                            http::HttpRequest request);

}  // namespace velmora::rest
