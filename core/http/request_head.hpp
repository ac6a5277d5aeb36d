// The request head libcurl builds for a request of the transport, and the
// head of the CONNECT that tunnels it, counted before anything is sent:
// where the loaded libcurl would stop writing a long head part way, or
// retry its write over TLS cut short (curl_quirks.hpp), the transfer gets
// an upload buffer that holds it.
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
// 8.4.0 (and Curl_add_custom_headers of 8.21.0). Exact, except for a URL
// our parser refuses, whose path libcurl may escape: there it counts the
// most it can be.
std::size_t request_head_size(const HttpRequest& rq, const HeaderList& defaults, const RequestRoute& route);

// The bytes of the CONNECT head libcurl writes to an HTTP or HTTPS proxy
// for `url` along `route`, the blank line included; 0 where there is none
// (no proxy, a SOCKS one, or a plain http:// URL, which goes to an HTTP proxy
// in absolute form):
//   "CONNECT host:port HTTP/1.1", "Host: host:port" (the port always),
//   Proxy-Authorization with Basic credentials where the proxy has userinfo,
//   "Proxy-Connection: Keep-Alive".
// No header of ours goes in it (libcurl sends the request's headers to the
// server alone, unless told otherwise). Read in start_CONNECT and
// CONNECT_host (http_proxy.c) of 7.88.1 and 8.0.1. Never less than libcurl
// writes, as request_head_size.
std::size_t connect_head_size(const std::string& url, const RequestRoute& route);

// Whether libcurl would fail to build a head of `rq` (longer than
// kLongestHead; where CurlQuirks::body_built_with_head, with a body shorter
// than 64 KiB counted in): the request's head or the CONNECT's, counted as
// above. False where a count is not exact (a URL our parser refuses): libcurl
// then tells.
bool head_too_long(const CurlQuirks& q, const HttpRequest& rq, const HeaderList& defaults,
                   const ProxySettings& proxies);

// The upload buffer the transfer of `rq` needs so that the loaded libcurl
// writes every head of it whole (CurlQuirks::bodiless_head_cut,
// bodiless_tls_retry_cut and connect_head_cut): the longest such head that
// is longer than libcurl's default buffer, at most kUploadBufferMax; 0
// where the default will do.
std::size_t upload_buffer_for(const CurlQuirks& q, const HttpRequest& rq, const HeaderList& defaults,
                              const ProxySettings& proxies);

}  // namespace velmora::http::detail
