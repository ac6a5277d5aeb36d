// Text helpers of the payment roads: Unicode white-space trimming and the
// quoted form in which messages show a value.
#pragma once

#include <string>
#include <string_view>

namespace velmora::payment {

// Removes Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// The value as a string literal: in double quotes, with '"' and '\' escaped
// by a backslash, newline, tab, carriage return and NUL as \n, \t, \r, \0,
// and other unprintable characters as \u{hex}.
std::string quoted_form(std::string_view text);

}  // namespace velmora::payment
