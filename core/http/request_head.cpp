#include "core/http/request_head.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "core/url/url.hpp"

namespace velmora::http::detail {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// Whether a header of ours, a default or the request's own, has this name.
bool named(const HeaderList& defaults, const HeaderList& own, std::string_view name) {
  return has_header(own, name) || has_header(defaults, name);
}

// A header line as libcurl writes one of ours: "name: value" CRLF, or
// "name:" CRLF for an empty value (given to it as "name;").
std::size_t own_line(const std::string& name, const std::string& value) {
  return value.empty() ? name.size() + 1 + kCrlf.size() : name.size() + 2 + value.size() + kCrlf.size();
}

// "<name>: Basic " base64(user ":" password) CRLF for a URL's userinfo as it
// is written there, without its '@': libcurl decodes its escapes (never
// longer) and always puts the colon, with a password or without.
std::size_t basic_line(std::string_view name, std::string_view userinfo) {
  const std::size_t n = userinfo.size() + (userinfo.find(':') == std::string_view::npos ? 1 : 0);
  return name.size() + std::string_view(": Basic ").size() + (n + 2) / 3 * 4 + kCrlf.size();
}

// The userinfo of a proxy's text ("[scheme://][userinfo@]host[:port]"): what
// comes before the last '@' of its authority; none without one.
std::optional<std::string_view> proxy_userinfo(std::string_view proxy) {
  if (const std::size_t s = proxy.find("://"); s != std::string_view::npos) proxy.remove_prefix(s + 3);
  proxy = proxy.substr(0, proxy.find_first_of("/?#"));
  const std::size_t at = proxy.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return proxy.substr(0, at);
}

std::size_t digits(std::size_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

}  // namespace

std::size_t request_head_size(const HttpRequest& rq, const HeaderList& defaults, const RequestRoute& route) {
  const HeaderList& own = rq.headers;
  const Result<url::Url> parsed = url::Url::parse(rq.url);
  const url::Url* u = parsed.ok() ? &parsed.value() : nullptr;
  // A plain http:// URL through an HTTP proxy goes to it whole, in absolute
  // form; any other through a tunnel, or straight to the server.
  const bool through_proxy = *route.proxy != '\0' && proxy_kind(route.proxy) == ProxyKind::Http &&
                             (u != nullptr ? u->scheme() == "http" : starts_with_nocase(rq.url, "http:"));

  std::size_t n = rq.method.size() + 1;
  if (!route.target.empty()) {
    n += route.target.size();
  } else if (u != nullptr) {
    n += request_target(*u, through_proxy).size();
  } else {
    n += 3 * rq.url.size();  // every byte "%XX" at most
  }
  n += std::string_view(" HTTP/1.1").size() + kCrlf.size();

  if (!named(defaults, own, "host")) {
    n += std::string_view("Host: ").size() + kCrlf.size();
    if (u != nullptr) {
      n += u->host().size();
      if (const auto port = u->port()) n += 1 + digits(*port);
    } else {
      n += rq.url.size();
    }
  }
  // Credentials of the URL: its userinfo, between "scheme://" and the host
  // (less the '@').
  if (!named(defaults, own, "authorization")) {
    if (u != nullptr) {
      const std::string_view href = u->href();
      const auto host_start = static_cast<std::size_t>(u->host().data() - href.data());
      const std::size_t after_scheme = u->scheme().size() + 3;
      if (host_start > after_scheme) {
        n += basic_line("Authorization", href.substr(after_scheme, host_start - after_scheme - 1));
      }
    } else if (rq.url.find('@') != std::string::npos) {
      n += basic_line("Authorization", rq.url);
    }
  }
  if (!named(defaults, own, "accept")) n += std::string_view("Accept: */*").size() + kCrlf.size();
  if (through_proxy) {
    if (const auto userinfo = proxy_userinfo(route.proxy)) n += basic_line("Proxy-Authorization", *userinfo);
    if (!named(defaults, own, "proxy-connection")) {
      n += std::string_view("Proxy-Connection: Keep-Alive").size() + kCrlf.size();
    }
  }

  for (const auto& [name, value] : defaults) {
    if (!has_header(own, name)) n += own_line(name, value);
  }
  for (const auto& [name, value] : own) n += own_line(name, value);

  const std::string& m = rq.method;
  if (m != "HEAD" && (rq.body || m == "POST" || m == "PUT" || m == "PATCH")) {
    if (!named(defaults, own, "content-length")) {
      n += std::string_view("Content-Length: ").size() + digits(rq.body ? rq.body->size() : 0) + kCrlf.size();
    }
    if (!named(defaults, own, "content-type")) {
      n += std::string_view("Content-Type: application/x-www-form-urlencoded").size() + kCrlf.size();
    }
  }
  return n + kCrlf.size();
}

bool head_would_be_cut(const CurlQuirks& q, const HttpRequest& rq, const HeaderList& defaults,
                       const ProxySettings& proxies) {
  if (!q.bodiless_head_cut_over_tls && !q.bodiless_head_cut_in_clear) return false;
  if (rq.body && !rq.body->empty()) return false;
  // Nothing more is looked at where the head cannot come near the limit, as
  // nearly every head: every line libcurl adds is at most a few times the
  // URL's or the proxy's text (the target escaped, the host, credentials in
  // Base64), and ours are what they are.
  std::size_t rough = 1024 + 6 * rq.url.size() + 2 * pick_proxy(proxies, rq.url).size();
  for (const auto& [name, value] : defaults) rough += own_line(name, value);
  for (const auto& [name, value] : rq.headers) rough += own_line(name, value);
  if (rough <= kBodilessHeadLimit) return false;
  const RequestRoute route = request_route(proxies, rq.url);
  if (!q.bodiless_head_cut_in_clear) {
    const bool tls = starts_with_nocase(rq.url, "https:") || starts_with_nocase(route.proxy, "https:");
    if (!tls) return false;
  }
  return request_head_size(rq, defaults, route) > kBodilessHeadLimit;
}

}  // namespace velmora::http::detail
