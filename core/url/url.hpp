// URL parsing and joining by the WHATWG URL Standard, form encoding of query
// pairs, path-segment encoding and the resolution of service base URLs.
//
// A Url is kept as its serialization plus the offsets of its components, so
// reading a component never allocates and href() is the finished text that
// the transport hands to libcurl.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velmora::url {

enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6 };

namespace detail {
struct Parser;
struct Layout {
  static constexpr std::uint32_t npos = 0xFFFFFFFFu;
  std::uint32_t scheme_end = 0;    // index of ':' after the scheme
  std::uint32_t username_end = 0;
  std::uint32_t host_start = 0;
  std::uint32_t host_end = 0;
  std::uint32_t path_start = 0;
  std::uint32_t query_start = npos;     // index of '?', or npos
  std::uint32_t fragment_start = npos;  // index of '#', or npos
  std::uint16_t port = 0;
  bool has_port = false;
  HostKind host = HostKind::None;
};
}  // namespace detail

// (scheme, host, port) of a URL with a special network scheme; any other URL
// has an opaque origin, which is the same as no other origin.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool opaque = true;
};
bool same_origin(const Origin& a, const Origin& b);

class Url {
 public:
  // An absolute URL; without a scheme the error is "relative URL without a base".
  static Result<Url> parse(std::string_view input);
  // Resolves a reference against this URL as base (this URL's query and
  // fragment are not carried unless the reference is empty, "?..." or "#...").
  Result<Url> join(std::string_view reference) const;

  const std::string& href() const { return s_; }
  std::string_view scheme() const { return view(0, l_.scheme_end); }
  // Serialized host ("[...]" for IPv6); empty when the URL has none.
  std::string_view host() const { return view(l_.host_start, l_.host_end); }
  HostKind host_kind() const { return l_.host; }
  // The explicit port; none when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port() const {
    return l_.has_port ? std::optional<std::uint16_t>(l_.port) : std::nullopt;
  }
  std::optional<std::uint16_t> port_or_known_default() const;
  std::string_view path() const;
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  bool cannot_be_a_base() const;
  bool is_special() const;
  Origin origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.s_ == b.s_; }

 private:
  friend struct detail::Parser;

  std::string_view view(std::uint32_t b, std::uint32_t e) const {
    return std::string_view(s_).substr(b, e - b);
  }
  std::uint32_t path_end() const;

  std::string s_;
  detail::Layout l_;
};

// application/x-www-form-urlencoded byte serializer: ASCII letters, digits and
// '*', '-', '.', '_' stay, a space becomes '+', every other byte "%XX".
std::string form_urlencode(std::string_view text);
void form_urlencode_into(std::string& out, std::string_view text);

// Appends "key=value" pairs to the URL's query, joined by '&' (an existing
// non-empty query gets a '&' first). Without `keep_empty_query`, a URL whose
// query is still empty afterwards has no '?' at all; with it, the '?' stays.
void append_query_pairs(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs,
                        bool keep_empty_query = false);

// One path segment: everything outside A-Z a-z 0-9 - . _ ~ becomes "%XX".
// "", "." and ".." are refused with a Config error naming the parameter.
Result<std::string> path_segment(std::string_view param_name, std::string_view value);
std::string path_segment_int(std::int64_t value);

// Default base URLs of the REST services.
inline constexpr std::string_view kDefaultAdminBaseUrl = "https://api.velmora.io/v0/";
inline constexpr std::string_view kDefaultStreamsBaseUrl = "https://api.velmora.io/streams/rest/v1/";
inline constexpr std::string_view kDefaultWebhooksBaseUrl =
    "https://api.velmora.io/webhooks/rest/v1/";
inline constexpr std::string_view kDefaultKvStoreBaseUrl = "https://api.velmora.io/kv/rest/v1/";
inline constexpr std::string_view kDefaultSqlBaseUrl = "https://api.velmora.io/sql/rest/v1/";

// The configured text (an empty string counts as configured) or the default,
// parsed as an absolute URL whose path is then made to end with '/'. A parse
// failure is InvalidUrl(kind), or Config(kind's text) when `config_error_case`.
Result<Url> resolve_base_url(const std::optional<std::string>& configured,
                             std::string_view default_url, bool config_error_case);

}  // namespace velmora::url
