// Which redirects the transport follows.
#pragma once

#include <optional>
#include <string>

namespace velmora::http {

// The target of a redirect from `from` to the Location value `location`,
// when it resolves to the same origin (scheme, host and port); none
// otherwise, or when it cannot be resolved. Other origins are never followed,
// so credentials never leave the origin they were configured for, and https
// never turns into http.
std::optional<std::string> same_origin_redirect(const std::string& from,
                                                const std::string& location);

}  // namespace velmora::http
