// The shared transport handle of one SDK instance: the five resolved service
// base URLs and the two HTTP clients (with and without the API key).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/url/url.hpp"
#include "velmora/records/config.hpp"

namespace velmora {

// Identification of the calling binding; it only feeds the User-Agent.
struct ClientInfo {
  std::string lang, lang_version, sdk_version;
};

// Used when no ClientInfo is given (the core used directly).
ClientInfo default_client_info();

// "velmora-sdk-{lang}/{sdk_version} ({os}-{arch}; {lang}-{lang_version})".
std::string user_agent(const ClientInfo& info);

struct SdkConfigInner {
  url::Url admin_base, streams_base, webhooks_base, kvstore_base, sql_base;
  std::shared_ptr<http::HttpClient> keyed_client;    // default headers carry x-api-key
  std::shared_ptr<http::HttpClient> keyless_client;  // never sends the configured key
};

using SdkConfig = std::shared_ptr<const SdkConfigInner>;

// Builds the handle: timeout, User-Agent, custom headers, API key, both
// clients, then the base URLs, in that order; the first failure is returned
// (Config or InvalidUrl). Opens no connection.
Result<SdkConfig> new_with_client_info(const SdkFullConfig& config,
                                       const std::optional<ClientInfo>& info);

}  // namespace velmora
