// How a response head is read, by HTTP/1.1's rules, whoever read its bytes
// (libcurl, or the transport from the kernel after a failed write). Every
// line of a head goes through these checks: a head that breaks one is no
// answer at all, however lenient the libcurl that passed it on.
//   - a status line: "HTTP/1.0" or "HTTP/1.1" (libcurl's own "HTTP/2" on an
//     HTTP/2 connection), one space, a status of three digits from 100 to
//     999, then the end of the line or a space and a reason phrase (a status
//     past 599 is an answer with that number, which every caller decides on
//     as on a 5xx, as RFC 9110 §15 asks of a client);
//   - a field line: a token, a colon, a value; no control byte but HTAB in
//     any of it;
//   - Content-Length: plain digits (a list of the same number, leading
//     zeros alike), at most what a signed 64-bit length holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::http::detail {

// A line as libcurl hands it to the header callback, without its line end
// (LF, or CRLF); nullopt when it does not end with LF, or holds a control
// byte other than HTAB (a CR inside the line among them).
std::optional<std::string_view> head_line(std::string_view raw);

// The status of a status line (without its line end); 0 when the line is not
// one. "HTTP/2" counts only where `h2` (the connection speaks HTTP/2).
std::uint16_t status_of(std::string_view line, bool h2);

// `s` without the spaces and tabs around it (a field value, a list item).
std::string_view blanks_trimmed(std::string_view s);

// A field line (without its line end): its name, lower-cased, and its value
// without the spaces around it; nullopt when the name is not a token (empty,
// or with a space before the colon) or there is no colon.
std::optional<std::pair<std::string, std::string_view>> field_of(std::string_view line);

// What the Content-Length fields of a head say: the one length they all give
// (`value`), none (no such field), or `invalid` when one is not plain digits,
// is too large to frame by, or two differ (RFC 9112 §6.3: the framing is
// invalid, and the answer is discarded).
struct Length {
  std::optional<std::uint64_t> value;
  bool invalid = false;
};
Length content_length(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace velmora::http::detail
