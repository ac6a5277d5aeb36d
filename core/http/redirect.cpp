#include "core/http/redirect.hpp"

#include "core/url/url.hpp"

namespace velmora::http {

std::optional<std::string> same_origin_redirect(const std::string& from,
                                                const std::string& location) {
  auto base = url::Url::parse(from);
  if (!base.ok()) return std::nullopt;
  auto next = base->join(location);
  if (!next.ok()) return std::nullopt;
  url::Origin a = base->origin(), b = next->origin();
  if (a.opaque || b.opaque || !url::same_origin(a, b)) return std::nullopt;
  std::string href = next->href();
  // The fragment stays on the client side.
  if (auto pos = href.find('#'); pos != std::string::npos) href.resize(pos);
  return href;
}

}  // namespace velmora::http
