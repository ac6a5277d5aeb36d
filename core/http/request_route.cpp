/*
 * Decides, per request, the proxy libcurl is handed and the request target it sends, reading the
 * URL with the SDK's own parser. pick_proxy chooses a proxy variable by scheme. request_route
 * parses the URL only when a NO_PROXY list or a '?' makes that matter, clears the proxy when
 * no_proxy_matches names the parsed host, and builds a target with request_target for an empty
 * query. proxy_kind tells HTTP proxies, which take absolute form, from the rest. Hosts that are
 * addresses are compared as inet_pton bytes, and names by label suffix, with case folded in ASCII
 * only.
 */
#include "core/http/request_route.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace velmora::http::detail {

namespace {

// ASCII only: bytes outside A-Z, UTF-8 included, pass unchanged, so every comparison here is
// byte-wise apart from those letters.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Only space, tab, LF and CR separate NO_PROXY entries; a vertical tab or form feed stays part of
// an entry.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct Address {
  std::array<unsigned char, 16> bytes{};
  unsigned bits = 0;  // 32 or 128
};

// Brackets are stripped so "[::1]" parses. inet_pton needs a NUL-terminated copy, so text of 64
// bytes or more is refused. IPv4 is tried first. bytes starts zeroed, so an IPv4 address leaves
// the last 12 bytes at 0.
std::optional<Address> parse_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.bits = 32;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    a.bits = 128;
    return a;
  }
  return std::nullopt;
}

// An address entry ("10.0.0.0/8", "::1", "[fd00::]/8") against an address.
bool network_matches(std::string_view entry, const Address& host) {
  unsigned prefix = host.bits;
  if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return false;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    entry = entry.substr(0, slash);
  }
  const std::optional<Address> net = parse_address(entry);
  // An IPv4 entry never matches an IPv6 host, nor the reverse. A prefix wider than the family is
  // refused, so whole stays within the 16 bytes.
  if (!net || net->bits != host.bits || prefix > host.bits) return false;
  const unsigned whole = prefix / 8;
  if (std::memcmp(net->bytes.data(), host.bytes.data(), whole) != 0) return false;
  const unsigned rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFFu << (8 - rest));
  return ((net->bytes[whole] ^ host.bytes[whole]) & mask) == 0;
}

// A name entry against a host name (neither with its trailing dot).
bool name_matches(std::string_view entry, std::string_view name) {
  // "*.example.com" loses its '*' here and its '.' below, leaving "example.com". This matches
  // "example.com" itself and "api.example.com", where the byte before the suffix is '.', but not
  // "myexample.com".
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (istarts_with(entry, "*.")) {
    entry.remove_prefix(1);
  }
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty() || entry.size() > name.size()) return false;
  if (entry.size() == name.size()) return iequals(entry, name);
  return name[name.size() - entry.size() - 1] == '.' && iequals(entry, name.substr(name.size() - entry.size()));
}

}  // namespace

const std::string& pick_proxy(const ProxySettings& p, std::string_view url) {
  // The "https:" test is case-insensitive on the URL text. Any other scheme uses the http
  // variable, and an empty one falls back to all, which may itself be empty.
  const std::string& own = istarts_with(url, "https:") ? p.https : p.http;
  return own.empty() ? p.all : own;
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  if (host.empty()) return false;
  const std::optional<Address> address = parse_address(host);
  if (!address) {
    // A bracketed host that inet_pton refuses matches nothing, not even "*". A name's trailing dot
    // is dropped, so "example.com." is checked as "example.com".
    if (host.front() == '[') return false;
    if (host.back() == '.') host.remove_suffix(1);
  }
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (is_blank(list[i]) || list[i] == ',')) ++i;
    std::size_t end = i;
    while (end < list.size() && !is_blank(list[end]) && list[end] != ',') ++end;
    const std::string_view entry = list.substr(i, end - i);
    i = end;
    if (entry.empty()) continue;
    // Only an entry that is "*" alone matches every host.
    if (entry == "*") return true;
    if (address ? network_matches(entry, *address) : name_matches(entry, host)) return true;
  }
  return false;
}

ProxyKind proxy_kind(std::string_view proxy) {
  // libcurl's reading of a proxy text: a scheme is letters, digits, '+', '-'
  // and '.' after a first letter, ended by ":/"; without one it is HTTP.
  std::size_t i = 0;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!proxy.empty() && alpha(proxy[0])) {
    i = 1;
    while (i < proxy.size() && (alpha(proxy[i]) || digit(proxy[i]) || proxy[i] == '+' || proxy[i] == '-' ||
                                proxy[i] == '.')) {
      ++i;
    }
  }
  if (i == 0 || i + 1 >= proxy.size() || proxy[i] != ':' || proxy[i + 1] != '/') return ProxyKind::Http;
  const std::string_view scheme = proxy.substr(0, i);
  if (iequals(scheme, "http") || iequals(scheme, "https")) return ProxyKind::Http;
  if (iequals(scheme, "socks") || iequals(scheme, "socks4") || iequals(scheme, "socks4a") ||
      iequals(scheme, "socks5") || iequals(scheme, "socks5h")) {
    return ProxyKind::Socks;
  }
  return ProxyKind::Other;
}

std::string request_target(const url::Url& url, bool absolute) {
  const std::string_view path = url.path();
  const std::optional<std::string_view> query = url.query();
  std::string t;
  if (absolute) {
    t.reserve(url.href().size());
    t.append(url.scheme());
    t += "://";
    t.append(url.host());
    if (const std::optional<std::uint16_t> port = url.port()) {
      t += ':';
      t += std::to_string(*port);
    }
  }
  // An empty path becomes "/". A query that is present but empty still gets its '?', so "lists?"
  // keeps it.
  t.append(path.empty() ? std::string_view("/") : path);
  if (query) {
    t += '?';
    t.append(*query);
  }
  return t;
}

RequestRoute request_route(const ProxySettings& p, const std::string& url) {
  const std::string& proxy = pick_proxy(p, url);
  RequestRoute r;
  // Points into p's string or at a literal, so p must outlive the route.
  r.proxy = proxy.c_str();
  // Only a URL with a query can have an empty one; only a proxy with a
  // NO_PROXY list needs the host.
  const bool bypass_open = !proxy.empty() && !p.no_proxy.empty();
  // With no bypass to decide and no '?', the URL is not parsed: libcurl gets the proxy and an
  // empty list, and builds its own target.
  if (!bypass_open && url.find('?') == std::string::npos) return r;
  Result<url::Url> parsed = url::Url::parse(url);
  if (!parsed.ok()) {
    // An unparsable URL leaves the NO_PROXY decision to libcurl, with the list handed over.
    r.no_proxy = p.no_proxy.c_str();
    return r;
  }
  const url::Url& u = parsed.value();
  // Once bypassed, the proxy is "" and no_proxy stays "", so libcurl does not judge again.
  if (bypass_open && no_proxy_matches(p.no_proxy, u.host())) r.proxy = "";
  if (const std::optional<std::string_view> q = u.query(); q && q->empty()) {
    // Absolute form is used only for an http URL still going through an HTTP-kind proxy after the
    // bypass.
    const bool absolute = *r.proxy != '\0' && u.scheme() == "http" && proxy_kind(r.proxy) == ProxyKind::Http;
    r.target = request_target(u, absolute);
  }
  return r;
}

}  // namespace velmora::http::detail
