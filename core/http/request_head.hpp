// The request head libcurl builds for a request of the transport, counted
// before anything is sent: where the loaded libcurl cannot write a long head
// of a request without a body (curl_quirks.hpp), the call is refused instead
// of left to stall.
#pragma once

#include <cstddef>

#include "core/http/client.hpp"
#include "core/http/curl_quirks.hpp"
#include "core/http/request_route.hpp"

namespace velmora::http::detail {

// The bytes of the HTTP/1.1 head libcurl builds for `rq` sent with the
// client's `defaults` (which rq.headers replace by name) along `route`, the
// blank line included:
//   the request line: the method, the target (the route's; else the URL's
//     path and query, or for a plain http:// URL through an HTTP proxy the
//     URL without its userinfo), "HTTP/1.1";
//   Host: the URL's host, and its port unless it is the scheme's default;
//     none where a header of ours is named Host, which goes in its place;
//   Authorization with Basic credentials where the URL has userinfo and no
//     header of ours is named Authorization; Proxy-Authorization where the
//     proxy of a request in absolute form has userinfo;
//   Accept: */* and, through such a proxy, Proxy-Connection: Keep-Alive,
//     each unless a header of ours has its name;
//   every header of ours: "name: value", or "name:" for an empty value;
//   for a request it posts (one with a body, or a POST, PUT or PATCH; never
//     a HEAD), Content-Length and a form Content-Type, each unless ours has
//     it.
// Read in Curl_http, Curl_http_target, Curl_http_host, output_auth_headers,
// Curl_add_custom_headers and Curl_http_bodysend (http.c) of 8.0.1 and
// 8.4.0. Never less than libcurl writes: where the count cannot know
// libcurl's bytes (credentials with percent escapes, which libcurl decodes;
// a value of blanks alone, which it leaves out; a URL our parser refuses,
// whose path libcurl may escape), it counts the most they can be.
std::size_t request_head_size(const HttpRequest& rq, const HeaderList& defaults, const RequestRoute& route);

// Whether the loaded libcurl would stop writing rq's head before its end
// (CurlQuirks::bodiless_head_cut_over_tls and _in_clear): a request without
// a body whose head is longer than kBodilessHeadLimit, on a road where the
// release cuts one.
bool head_would_be_cut(const CurlQuirks& q, const HttpRequest& rq, const HeaderList& defaults,
                       const ProxySettings& proxies);

}  // namespace velmora::http::detail
