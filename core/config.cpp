/*
 * Builds the SdkConfig handle shared by every service call. It validates the HTTP options,
 * assembles a default header list, and lets custom headers override it by lower-cased name. It
 * then derives a second list that puts the API key first. One HttpClient is created from each
 * list, and the five service base URLs are resolved in a fixed order. The platform and
 * architecture names are fixed at compile time and appear only in the User-Agent. Each step
 * returns its error at once, so a failed build yields no handle.
 */
#include "core/config.hpp"

#include "core/http/header_value.hpp"
#include "core/text.hpp"

#include <cstdint>
#include <cstdio>

namespace velmora {

namespace {

#if defined(__APPLE__)
// The tests run in order, so any target that is not Apple, Windows or FreeBSD is reported as
// linux.
constexpr const char* kOs = "macos";
#elif defined(_WIN32)
constexpr const char* kOs = "windows";
#elif defined(__FreeBSD__)
constexpr const char* kOs = "freebsd";
#else
constexpr const char* kOs = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
constexpr const char* kArch = "x86";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#elif defined(__powerpc64__)
constexpr const char* kArch = "powerpc64";
#elif defined(__s390x__)
constexpr const char* kArch = "s390x";
#else
// An unrecognised target still gives a valid User-Agent, with "unknown" in the architecture slot.
constexpr const char* kArch = "unknown";
#endif

using http::token_char;
using http::valid_header_value;

// The lower-cased name, or none when it is not a header-name token.
std::optional<std::string> header_name(std::string_view name) {
  // An empty name is refused before the loop, which would otherwise accept it. Every byte must be
  // a token character, and ASCII upper case is folded by arithmetic rather than through the
  // locale, so "X-Trace" becomes "x-trace".
  if (name.empty()) return std::nullopt;
  std::string out(name);
  for (char& ch : out) {
    auto c = static_cast<unsigned char>(ch);
    if (!token_char(c)) return std::nullopt;
    if (c >= 'A' && c <= 'Z') ch = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Names are compared exactly, so callers pass lower-cased names. A match keeps its place in the
// list and only its value changes; a new name is appended at the end.
void insert_replacing(http::HeaderList& list, std::string name, std::string value) {
  for (auto& h : list) {
    if (h.first == name) {
      h.second = std::move(value);
      return;
    }
  }
  list.emplace_back(std::move(name), std::move(value));
}

// Why a header name or value is refused that libcurl would leave out of a
// request, without a word.
std::string too_long() {
  return "longer than " + std::to_string(http::kMaxHeaderValue) + " bytes, which libcurl would not send";
}

}  // namespace

ClientInfo default_client_info() { return ClientInfo{"cpp", "", "0.8.2"}; }

std::string user_agent(const ClientInfo& info) {
  std::string s = "velmora-sdk-";
  s += info.lang;
  s += '/';
  s += info.sdk_version;
  s += " (";
  s += kOs;
  s += '-';
  s += kArch;
  s += "; ";
  s += info.lang;
  s += '-';
  s += info.lang_version;
  s += ')';
  return s;
}

Result<SdkConfig> new_with_client_info(const SdkFullConfig& config,
                                       const std::optional<ClientInfo>& info) {
  // 1. Timeout and idle-connection limit.
  std::uint64_t timeout_secs = 30;
  std::optional<std::size_t> idle_limit;
  if (config.http) {
    if (config.http->timeout_secs) {
      // A negative timeout is refused rather than cast, because casting -1 to an unsigned type
      // gives a huge value. Zero passes through unchanged, and the default of 30 applies only when
      // no timeout is set.
      if (*config.http->timeout_secs < 0) return SdkError::config("timeout_secs must be non-negative");
      timeout_secs = static_cast<std::uint64_t>(*config.http->timeout_secs);
    }
    if (config.http->pool_max_idle_per_host) {
      // Widened with its sign: a negative count becomes a huge one.
      idle_limit = static_cast<std::size_t>(static_cast<std::int64_t>(*config.http->pool_max_idle_per_host));
    }
  }

  // 2-3. The SDK's own headers.
  http::HeaderList a;
  a.emplace_back("accept", "application/json");
  a.emplace_back("content-type", "application/json");
  std::string ua = user_agent(info ? *info : default_client_info());
  // Checked because lang and both versions come from the caller's ClientInfo and may hold bytes
  // that are not allowed in a header value.
  if (!valid_header_value(ua)) return SdkError::config("failed to parse header value");
  a.emplace_back("user-agent", std::move(ua));

  // 4. Custom headers replace the SDK's ones of the same name.
  if (config.http && config.http->headers) {
    // The length check comes before the token check, so an overlong name gets the length message.
    // A name listed twice under different case ends with the later value, since each insert
    // replaces by lower-cased name.
    for (const auto& [name, value] : *config.http->headers) {
      if (!http::header_value_fits(name)) return SdkError::config("invalid header name: " + too_long());
      std::optional<std::string> lower = header_name(name);
      if (!lower) {
        return SdkError::config("invalid header name " + debug_quote(name) + ": invalid HTTP header name");
      }
      if (!valid_header_value(value)) {
        return SdkError::config("invalid header value for " + debug_quote(name) +
                                ": failed to parse header value");
      }
      if (!http::header_value_fits(value)) {
        return SdkError::config("invalid header value for " + debug_quote(name) + ": " + too_long());
      }
      // The lower-cased name lets a custom "Accept" replace the default "accept" in place rather
      // than add a second header.
      insert_replacing(a, std::move(*lower), value);
    }
  }

  // 5-6. The keyed set: x-api-key, then everything of A (A wins).
  http::HeaderList b;
  // With no key configured, the keyed list ends up equal to the default list.
  if (config.api_key) {
    if (!valid_header_value(*config.api_key)) return SdkError::config("failed to parse header value");
    if (!http::header_value_fits(*config.api_key)) return SdkError::config("the API key is " + too_long());
    b.emplace_back("x-api-key", *config.api_key);
  }
  // Each default or custom header is merged after x-api-key, so a custom header named x-api-key
  // replaces the configured key's value here.
  for (const auto& [name, value] : a) insert_replacing(b, name, value);

  // 7-8. The two clients.
  http::HttpClientOptions keyed_opts{timeout_secs, idle_limit, std::move(b)};
  auto keyed = http::HttpClient::create(std::move(keyed_opts));
  if (!keyed.ok()) return SdkError::config(keyed.error().message());
  // a is moved here, after b has been filled from it; moving it any earlier would leave the keyed
  // list without the default headers.
  http::HttpClientOptions keyless_opts{timeout_secs, idle_limit, std::move(a)};
  auto keyless = http::HttpClient::create(std::move(keyless_opts));
  if (!keyless.ok()) return SdkError::config(keyless.error().message());

  // 9. Base URLs, in order; the first failure ends construction.
  auto section_url = [](const auto& section) -> std::optional<std::string> {
    // A section that is absent, or that has no base_url, yields none, so resolve_base_url falls
    // back to the default URL.
    if (section && section->base_url) return section->base_url;
    return std::nullopt;
  };
  // The last argument is false for admin, streams and webhooks and true for kvstore and sql; its
  // effect lies inside resolve_base_url.
  auto admin = url::resolve_base_url(section_url(config.admin), url::kDefaultAdminBaseUrl, false);
  if (!admin.ok()) return std::move(admin).error();
  auto streams = url::resolve_base_url(section_url(config.streams), url::kDefaultStreamsBaseUrl, false);
  if (!streams.ok()) return std::move(streams).error();
  auto webhooks =
      url::resolve_base_url(section_url(config.webhooks), url::kDefaultWebhooksBaseUrl, false);
  if (!webhooks.ok()) return std::move(webhooks).error();
  auto kvstore = url::resolve_base_url(section_url(config.kvstore), url::kDefaultKvStoreBaseUrl, true);
  if (!kvstore.ok()) return std::move(kvstore).error();
  auto sql = url::resolve_base_url(section_url(config.sql), url::kDefaultSqlBaseUrl, true);
  if (!sql.ok()) return std::move(sql).error();

  // 10.
  auto inner = std::make_shared<SdkConfigInner>(SdkConfigInner{
      std::move(admin).value(), std::move(streams).value(), std::move(webhooks).value(),
      std::move(kvstore).value(), std::move(sql).value(), std::move(keyed).value(),
      std::move(keyless).value()});
  // The handle is a shared_ptr to const, so it can be copied into each call and cannot be changed
  // after construction.
  return SdkConfig(std::move(inner));
}

}  // namespace velmora
