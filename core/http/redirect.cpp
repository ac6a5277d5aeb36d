/*
 * Resolves a Location against the URL that was requested and keeps it only when both origins are
 * tuple origins and equal. It then rewrites the request for the target, changing only its URL, and
 * for a 303 its method and body.
 */
#include "core/http/redirect.hpp"

#include <utility>

#include "core/url/url.hpp"

namespace velmora::http {

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> same_origin_redirect(const std::string& from,
                                                const std::string& location) {
  auto base = url::Url::parse(from);
  if (!base.ok()) return std::nullopt;
  auto next = base->join(location);
  if (!next.ok()) return std::nullopt;
  url::Origin a = base->origin(), b = next->origin();
  // An opaque origin on either side refuses the redirect outright.
  if (a.opaque || b.opaque || !url::same_origin(a, b)) return std::nullopt;
  std::string href = next->href();
  // The fragment stays on the client side.
  if (auto pos = href.find('#'); pos != std::string::npos) href.resize(pos);
  return href;
}

void redirect_request(HttpRequest& request, std::uint16_t status, std::string target) {
  request.url = std::move(target);
  // Headers are left as they were, even when the body is dropped.
  if (status == 303 && request.method != "HEAD") {
    request.method = "GET";
    request.body.reset();
  }
}

}  // namespace velmora::http
