// The one byte check for header values. Every value the SDK sends passes it
// before a request is built: configured headers when the configuration is
// read, built ones (tokens, payment credentials) when the request is sent.
#pragma once

#include <string_view>

namespace velmora::http {

// Tab, 0x20..0x7E and every byte from 0x80 are allowed; any other control
// byte (CR, LF and NUL among them) would end or split the header on the wire.
bool valid_header_value(std::string_view value);

}  // namespace velmora::http
