// The Admin client's request road: every Admin operation joins a relative
// path to the Admin base URL, sends through the keyed HTTP client and ends
// with the JSON-result ending or the text-first unit ending.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/records_support.hpp"
#include "core/runtime/task.hpp"

namespace velmora::admin {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// One Admin request before it is sent.
struct AdminRequest {
  const char* verb = "GET";
  std::string path;                 // relative to the Admin base URL
  QueryPairs query;                 // form-encoded in this order; none: no '?'
  std::optional<std::string> body;  // compact JSON
};

// JSON-result ending: the text of a 2xx response (Api for any other status).
rt::Task<Result<std::string>> send_for_text(SdkConfig cfg, AdminRequest request);
// Text-first unit ending: the whole body is read, then a 2xx status is success.
rt::Task<Result<void>> send_for_unit(SdkConfig cfg, AdminRequest request);

// JSON-result ending decoded into T.
template <class T>
rt::Task<Result<T>> send_for(SdkConfig cfg, AdminRequest request) {
  auto text = co_await send_for_text(std::move(cfg), std::move(request));
  if (!text) co_return std::move(text).error();
  co_return decode_json<T>(std::move(text.value()));
}

// JSON-result ending for replies that carry credentials: a reply that does
// not decode is withheld (decode_json_withheld).
template <class T>
rt::Task<Result<T>> send_for_withholding(SdkConfig cfg, AdminRequest request) {
  auto text = co_await send_for_text(std::move(cfg), std::move(request));
  if (!text) co_return std::move(text).error();
  co_return decode_json_withheld<T>(text.value());
}

// Path parameters: each one is percent-encoded as exactly one path segment;
// "", "." and ".." are refused with a Config error naming the parameter.
// `parts` alternates literal text and parameters: {"endpoints/", {"id", id}, "/urls"}.
struct PathPart {
  PathPart(const char* literal) : text(literal) {}  // NOLINT: implicit by design
  PathPart(std::string_view name, std::string_view value) : text(value), param(name) {}
  std::string_view text;
  std::optional<std::string_view> param;
};
Result<std::string> build_path(std::initializer_list<PathPart> parts);

}  // namespace velmora::admin
