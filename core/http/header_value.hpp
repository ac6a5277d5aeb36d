// The one byte check for header values, and the one for the bytes of a header
// name. Every value the SDK sends passes it before a request is built:
// configured headers when the configuration is read, built ones (tokens,
// payment credentials) when the request is sent; every name it reads or sends
// is a token.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::http {

// Tab, 0x20..0x7E and every byte from 0x80 are allowed; any other control
// byte (CR, LF and NUL among them) would end or split the header on the wire.
bool valid_header_value(std::string_view value);

// The longest value libcurl puts on the wire: releases from 8.13.0 read at
// most 300 KiB after a header line's colon (the space before the value
// included; Curl_add_custom_headers), and leave a longer line out of the
// request without a word. Held to on every release, so that what is sent
// does not depend on the libcurl loaded.
inline constexpr std::size_t kMaxHeaderValue = 300 * 1024 - 1;
inline bool header_value_fits(std::string_view value) { return value.size() <= kMaxHeaderValue; }

// A byte of a token (RFC 9110, section 5.6.2): letters, digits and
// ! # $ % & ' * + - . ^ _ ` | ~.
bool token_char(unsigned char c);

}  // namespace velmora::http
