// Faults of libcurl that the transport's use of it reaches, by the version of
// the library loaded at run time, so that a workaround is applied only where
// the fault exists.
#pragma once

namespace velmora::http::detail {

struct CurlQuirks {
  // An easy handle that carried a transfer keeps state the next transfer
  // trips over: the previous response's last header line (a folded first
  // header line of the next response is appended to freed memory; fixed in
  // 8.1.0) and the count of "connection died" retries, never cleared, so
  // every sixth dead pooled connection fails a call that would have been
  // retried (fixed in 8.17.0). Each transfer then gets a handle of its own.
  bool fresh_easy_per_transfer = true;
  // A connection it closes is first read once (up to 1 KiB, thrown away, so
  // that the close sends no reset: cf_socket_shutdown in cf-socket.c, from
  // 8.9.0 on), also after a failed write of a request: the kernel's rest of
  // an early answer is gone before the close callback can read it. Where
  // the connection gets no more bytes when the request is written (the
  // server's FIN or a reset is in), what the kernel holds then is kept
  // aside instead (ConnGuard::before_write).
  bool drains_at_close = false;
  // The rest of a read is dropped, unseen, where a line of a response head
  // ends and the next byte is a NUL (its header loop stops at the NUL): a
  // head with such a line reaches the header callback without it, and
  // whatever follows in the next read continues it. Gone in 8.5.0, whose
  // reading of a head counts bytes.
  bool drops_after_nul_line = false;
  // Where such bytes are dropped, a count tells: libcurl reads a plain
  // connection straight into the buffer it parses (no layer of its own keeps
  // bytes it took from the kernel), shows every line of a head to the header
  // callback and, with CURLOPT_VERBOSE, every read of a body whole to the
  // debug callback (before its chunks are decoded or bytes past its length
  // are cut), and names the bytes it throws away after a head without a
  // body ("Excess found: excess = N"). Bytes taken from the kernel that none
  // of these accounts for were dropped. Read in 7.88.1's, 8.0.1's and
  // 8.4.0's sources: their socket filter reads into the caller's buffer
  // (8.4.0's receive buffer in cf-socket.c is never switched on), a proxy's
  // CONNECT reply is read a byte at a time and a SOCKS reply by its exact
  // length, and their reading of a response (readwrite_data,
  // Curl_http_readwrite_headers) differs from 7.88.1's in nothing the count
  // rests on. 8.1.x to 8.3.0, between them, were not read (no copy of their
  // lib/ sources was to be had: see CONTRIBUTING.md, "Heads"); they are
  // counted like every libcurl that drops such bytes, on the strength of
  // the releases on either side.
  bool drops_counted = false;
};

// Not a switch by version: the request line loses the "?" of an empty query
// ("/sets?" goes out as "/sets") on too many roads to tell apart. Without a
// proxy from 8.8.0, whose URL parser drops an empty query unless asked to
// keep it, until 8.21.0; in the absolute form built for an HTTP proxy (7.88
// and 8.21 among others); and when a GET is sent again on a fresh connection
// after its pooled one died, which re-reads the URL (7.88 and 8.21 among
// others). Every version gets the target named (request_route.hpp).

// For a version number in libcurl's form (0xXXYYZZ: 7.88.1 is 0x075801).
CurlQuirks curl_quirks(unsigned version_num) noexcept;
// For the libcurl this process loaded.
const CurlQuirks& loaded_curl_quirks() noexcept;

}  // namespace velmora::http::detail
