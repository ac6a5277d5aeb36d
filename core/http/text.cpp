/*
 * Gives a response body as lossy UTF-8 text, and finds a header by exact name: first match wins,
 * nullptr when none.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/text.hpp"

namespace velmora::http {

std::string HttpResponse::text() const { return velmora::utf8_lossy(std::string_view(body)); }

const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return &v;
  }
  return nullptr;
}

}  // namespace velmora::http
