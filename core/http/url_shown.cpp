/*
 * Formats a URL for messages as its scheme, host and port followed by "/…", dropping userinfo,
 * path and query.
 */
#include "core/http/url_shown.hpp"

#include "core/url/url.hpp"

namespace velmora::http {

std::string url_without_secrets(std::string_view url) {
  static const char kElided[] = "/\xE2\x80\xA6";  // "/…"
  auto parsed = url::Url::parse(url);
  // For unparsable or hostless text, kElided + 1 skips the slash, leaving "…".
  if (!parsed.ok() || parsed->host().empty()) return kElided + 1;
  std::string out(parsed->scheme());
  out += "://";
  out += parsed->host();
  if (auto port = parsed->port_or_known_default()) {
    out += ':';
    out += std::to_string(*port);
  }
  out += kElided;
  return out;
}

}  // namespace velmora::http
