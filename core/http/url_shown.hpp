// How a URL that carries a credential appears in messages.
#pragma once

#include <string>
#include <string_view>

namespace velmora::http {

// "scheme://host:port/…": the path and query (where endpoint URLs keep their
// access token) and any userinfo are left out. The port is the explicit one,
// else the scheme's default. A text that does not parse as a URL shows as
// "…" alone.
std::string url_without_secrets(std::string_view url);

}  // namespace velmora::http
