#include "core/http/request_head.hpp"

#include <algorithm>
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

// libcurl's ISSPACE.
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A header line as libcurl writes one of ours: "name: value" CRLF, or
// "name:" CRLF for an empty value (given to it as "name;"); nothing for a
// value of blanks alone, which it leaves out (Curl_add_custom_headers).
std::size_t own_line(const std::string& name, const std::string& value) {
  if (value.empty()) return name.size() + 1 + kCrlf.size();
  if (std::all_of(value.begin(), value.end(), blank)) return 0;
  return name.size() + 2 + value.size() + kCrlf.size();
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "<name>: Basic " base64(user ":" password) CRLF for a URL's userinfo as it
// is written there, without its '@': libcurl decodes its escapes (a '%' and
// two hex digits are one byte; any other '%' stays) and always puts the
// colon, with a password or without.
std::size_t basic_line(std::string_view name, std::string_view userinfo) {
  std::size_t n = userinfo.size() + (userinfo.find(':') == std::string_view::npos ? 1 : 0);
  for (std::size_t i = 0; i + 2 < userinfo.size(); ++i) {
    if (userinfo[i] == '%' && hex(userinfo[i + 1]) && hex(userinfo[i + 2])) n -= 2;
  }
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

std::size_t connect_head_size(const std::string& url, const RequestRoute& route) {
  if (*route.proxy == '\0' || proxy_kind(route.proxy) != ProxyKind::Http) return 0;
  const Result<url::Url> parsed = url::Url::parse(url);
  const url::Url* u = parsed.ok() ? &parsed.value() : nullptr;
  if (u != nullptr ? u->scheme() != "https" : !starts_with_nocase(url, "https:")) return 0;
  // host:port, an IPv6 address in brackets as our parser writes it.
  std::size_t authority = url.size();
  if (u != nullptr) authority = u->host().size() + 1 + digits(u->port().value_or(443));
  std::size_t n = std::string_view("CONNECT  HTTP/1.1").size() + kCrlf.size() + authority;
  n += std::string_view("Host: ").size() + authority + kCrlf.size();
  if (const auto userinfo = proxy_userinfo(route.proxy)) n += basic_line("Proxy-Authorization", *userinfo);
  n += std::string_view("Proxy-Connection: Keep-Alive").size() + kCrlf.size();
  return n + kCrlf.size();
}

namespace {

// A bound on every head libcurl builds for rq: every line it adds is at
// most a few times the URL's or the proxy's text (the target escaped, the
// host twice, credentials in Base64), and ours are what they are (none in a
// CONNECT: `ours` false).
std::size_t rough_bound(const HttpRequest& rq, const HeaderList& defaults, const std::string& proxy, bool ours) {
  std::size_t rough = 1024 + 6 * rq.url.size() + 2 * proxy.size();
  if (!ours) return rough;
  for (const auto& [name, value] : defaults) rough += name.size() + value.size() + 4;
  for (const auto& [name, value] : rq.headers) rough += name.size() + value.size() + 4;
  return rough;
}

}  // namespace

bool head_too_long(const CurlQuirks& q, const HttpRequest& rq, const HeaderList& defaults,
                   const ProxySettings& proxies) {
  const std::size_t body = rq.body ? rq.body->size() : 0;
  const std::size_t built_in = q.body_built_with_head && body < 64 * 1024 ? body : 0;
  // Nothing more is looked at where no head can come near the limit, as
  // nearly every head.
  if (rough_bound(rq, defaults, pick_proxy(proxies, rq.url), true) + built_in <= kLongestHead) return false;
  if (!url::Url::parse(rq.url).ok()) return false;
  const RequestRoute route = request_route(proxies, rq.url);
  return request_head_size(rq, defaults, route) + built_in > kLongestHead ||
         connect_head_size(rq.url, route) > kLongestHead;
}

std::size_t upload_buffer_for(const CurlQuirks& q, const HttpRequest& rq, const HeaderList& defaults,
                              const ProxySettings& proxies) {
  const bool bodiless = (q.bodiless_head_cut || q.bodiless_tls_retry_cut) && (!rq.body || rq.body->empty());
  if (!bodiless && !q.connect_head_cut) return 0;
  // Nothing more is looked at where no head can be longer than the default
  // buffer, as nearly every head.
  if (rough_bound(rq, defaults, pick_proxy(proxies, rq.url), bodiless) <= kUploadBufferDefault) return 0;
  const RequestRoute route = request_route(proxies, rq.url);
  std::size_t longest = 0;
  if (bodiless) longest = request_head_size(rq, defaults, route);
  if (q.connect_head_cut) longest = std::max(longest, connect_head_size(rq.url, route));
  if (longest <= kUploadBufferDefault) return 0;
  return std::min(longest, kUploadBufferMax);
}

}  // namespace velmora::http::detail
