// Which redirects the transport follows, and what it sends to their targets.
// Every request the transport sends goes through these, so the rule holds for
// every service alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/http/client.hpp"

namespace velmora::http {

// 301, 302, 303, 307 and 308: the statuses whose Location is followed.
bool is_redirect(std::uint16_t status);

// The target of a redirect from `from` to the Location value `location`,
// when it resolves to the same origin (scheme, host and port); none
// otherwise, or when it cannot be resolved. Other origins are never followed,
// so credentials never leave the origin they were configured for, and https
// never turns into http.
std::optional<std::string> same_origin_redirect(const std::string& from,
                                                const std::string& location);

// Turns `request` into the one sent to `target` after a redirect `status`.
// Only a 303 ("see other": the request was carried out, its result is at the
// target) becomes a GET without a body; a HEAD stays a HEAD. A 301, 302, 307
// or 308 says the request was not carried out where it was sent: the same
// method and body go to the target, so a write is never answered by a GET.
void redirect_request(HttpRequest& request, std::uint16_t status, std::string target);

}  // namespace velmora::http
