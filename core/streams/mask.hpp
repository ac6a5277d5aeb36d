// Masking of destination credentials in a response text that is shown to the
// caller (a decode failure carries the whole text).
#pragma once

#include <string>
#include <string_view>

namespace velmora::streams {

// The text with the string value of every member named "access_key",
// "secret_key", "sas_token", "password" or "security_token" replaced by
// "[redacted]". Works token by token, so it also serves texts that are not
// well-formed JSON; everything else is kept byte for byte.
std::string mask_credentials(std::string_view text);

}  // namespace velmora::streams
