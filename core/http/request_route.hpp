// How one request reaches its server: the proxy it goes through, if any, and
// the request target its request line carries. The rule a reader must know:
// the SDK decides both itself, from the URL as our own parser reads it, and
// hands libcurl the outcome (a proxy or none, an empty NO_PROXY list, the
// target where it names one), so that libcurl's choice and the target's form
// can never disagree. A target is built from the URL's parts, never its
// text: no userinfo, no fragment (libcurl leaves both out of the targets it
// builds itself).
#pragma once

#include <string>
#include <string_view>

#include "core/url/url.hpp"

namespace velmora::http::detail {

// The proxy variables, read once when a client is made.
struct ProxySettings {
  std::string http, https, all;  // empty: none
  std::string no_proxy;
};

// The proxy variable that applies to a URL before NO_PROXY is consulted:
// HTTPS_PROXY's for https://, HTTP_PROXY's otherwise, ALL_PROXY's when that
// one is empty.
const std::string& pick_proxy(const ProxySettings& p, std::string_view url);

// Whether a NO_PROXY list names `host` (a URL's serialized host: lower-case,
// IPv6 in brackets). Entries are separated by commas or blanks; "*" names
// every host; a name matches itself and its subdomains on a label boundary
// ("example.com", ".example.com" and "*.example.com" all match
// "api.example.com", never "myexample.com"), without regard to case or a
// trailing dot; an IPv4 or IPv6 address, bracketed or not, matches that
// address, and with "/bits" the addresses of that network. Entries carry no
// port: "host:8080" matches nothing. An address entry never matches a name,
// nor a name entry an address.
bool no_proxy_matches(std::string_view list, std::string_view host);

// How libcurl speaks to a proxy named by a proxy variable: over HTTP (a
// plain http:// URL then goes to it whole, in absolute form; an https:// one
// through a CONNECT tunnel), or over SOCKS (a tunnel for every URL). A proxy
// without a scheme is an HTTP one. Any other scheme fails the transfer in
// libcurl before anything is sent.
enum class ProxyKind { Http, Socks, Other };
ProxyKind proxy_kind(std::string_view proxy);

// The request target of a parsed URL: its path and query (origin form), or
// for absolute form "scheme://host[:port]" before them, the port left out
// where it is the scheme's default. Never the userinfo or the fragment.
std::string request_target(const url::Url& url, bool absolute);

struct RequestRoute {
  // The proxy to hand libcurl ("": none) and the NO_PROXY list for it (""
  // once the SDK decided the bypass itself): never null, each a text of the
  // client's ProxySettings or a literal.
  const char* proxy = "";
  const char* no_proxy = "";
  // The request target libcurl is to send; empty: libcurl builds its own.
  std::string target;
};

// The route of a request to `url`. A URL whose query is empty ("lists?")
// gets its target named on every libcurl, which drops that "?" on several
// roads (see curl_quirks.hpp); the target it is given is kept for its second
// send of a GET whose pooled connection died. Absolute form only for a plain
// http:// URL through an HTTP proxy that NO_PROXY does not bypass; origin
// form otherwise (no proxy, a SOCKS proxy, a CONNECT tunnel). A URL our
// parser refuses keeps libcurl's own choices (the proxy after the NO_PROXY
// list, the target).
RequestRoute request_route(const ProxySettings& p, const std::string& url);

}  // namespace velmora::http::detail
