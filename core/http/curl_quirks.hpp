// Faults of libcurl that the transport's use of it reaches, by the version of
// the library loaded at run time, so that a workaround is applied only where
// the fault exists.
#pragma once

#include <cstddef>

namespace velmora::http::detail {

// libcurl's upload buffer: its size unless set (CURLOPT_UPLOAD_BUFFERSIZE),
// and the most it takes (UPLOADBUFFER_MAX, from 7.62.0). A transfer
// allocates it only where it uses it, and frees it when it ends.
inline constexpr std::size_t kUploadBufferDefault = 65536;
inline constexpr std::size_t kUploadBufferMax = 2 * 1024 * 1024;
// The longest head libcurl builds, a request's or a CONNECT's: it is built
// in a buffer of at most 1 MiB, its closing NUL included (DYN_HTTP_REQUEST
// in 7.88.1, 8.0.1, 8.4.0 and 8.21.0). A longer one fails the transfer with
// CURLE_OUT_OF_MEMORY before any byte of it is written.
inline constexpr std::size_t kLongestHead = 1024 * 1024 - 1;

struct CurlQuirks {
  // An easy handle that carried a transfer keeps state the next transfer
  // trips over: the previous response's last header line (a folded first
  // header line of the next response is appended to freed memory; fixed in
  // 8.1.0) and the count of "connection died" retries, never cleared, so
  // every sixth dead pooled connection fails a call that would have been
  // retried (fixed in 8.17.0). Each transfer then gets a handle of its own.
  bool fresh_easy_per_transfer = true;
  // A connection it closes gracefully is first read once (up to 1 KiB,
  // thrown away, so that the close sends no reset: cf_socket_shutdown in
  // cf-socket.c, from 8.9.0 on). That is the close after a request failed
  // in its first sends (the DO step), before the close callback: the
  // kernel's rest of an early answer is gone by then. A send that fails
  // later ends the transfer as premature, and the connection is closed
  // unread. A bodiless request there takes only a count that costs nothing
  // (ConnGuard::Count::IfFree), whose reading at the close tells the two
  // apart; where the connection gets no more bytes when the request is
  // written (the server's FIN or a reset is in), what the kernel holds then
  // is kept aside for the drain (ConnGuard::before_write).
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
  // debug callback (before its chunks are decoded or bytes past its length are
  // cut), and names the bytes it throws away after a head without a body
  // ("Excess found: excess = N"). Bytes taken from the kernel that none of
  // these accounts for were dropped. Read in the sources of 7.88.1, of 8.0.1
  // and 8.4.0 (libcurl's release archives) and of 8.1.0, 8.1.2, 8.2.0, 8.2.1 and 8.3.0
  // (the curl/ folder of the Rust packages curl-sys 0.4.62 to 0.4.66, which
  // carry libcurl's tags; its packages of 8.0.1 and 8.4.0, 0.4.61 and 0.4.68,
  // match those archives byte for byte). In each, cf_socket_recv (cf-socket.c)
  // reads into the caller's buffer (from 8.1.0 its receive buffer is never
  // switched on: buffer_recv is set only FALSE, or in 8.1.0 TRUE under a
  // switch nothing defines); a proxy's CONNECT reply is read a byte at a time
  // (recv_CONNECT_resp, in http_proxy.c to 8.0.1, cf-h1-proxy.c from 8.1.0)
  // and a SOCKS reply by its exact length (socks_state_recv); readwrite_data
  // (transfer.c) caps its read at the body's length, shows each read to the
  // debug callback before chunks are decoded and before the length cut, and
  // names the excess with the same text under the same test; and
  // Curl_http_readwrite_headers (http.c) loops while(*k->str) over the read
  // that readwrite_data ends with a NUL. scripts/libcurl-read-diff.sh diffs
  // these functions from release to release (CONTRIBUTING.md, "Heads"): none
  // of their changes from 8.0.1 to 8.4.0 takes a byte that the callbacks are
  // not shown.
  bool drops_counted = false;
  // Its resolver thread tells a finished lookup through the multi handle's
  // wakeup descriptor (an eventfd), which libcurl asks the socket callback
  // to watch while transfers are alive, but only curl_multi_wait and
  // curl_multi_poll ever read that signal; curl_multi_socket_action, ours,
  // runs the lookups' results and leaves it set. A level-triggered poller
  // then reports it on every wait: after the first lookup of a host name,
  // an I/O thread spins for as long as any call is in flight. The loop reads
  // the signal itself, before libcurl is told of it, as 8.21.0 does inside
  // that call (the causes came in 8.20.0; fixed in 8.21.0).
  bool wakeup_left_unread = false;
  // A request without a body (none, or an empty one) whose head is longer
  // than the first write of it plus one upload buffer is written that far,
  // and then nothing more: the server waits for the rest of the head and the
  // call for an answer, until its timeout. The first write may be partial
  // (the socket takes what its send buffer has room for: on loopback a
  // whole 64 KiB, on a fresh connection over a network as little as a few
  // segments, or nothing); the rest goes to the upload loop, which takes one
  // upload buffer of it, writes that, and then deems the upload done, since
  // it compares the body bytes written, none, with the body's size, 0
  // (Curl_buffer_send and readmoredata in http.c, readwrite_upload in
  // transfer.c, read in 7.88.1, 8.0.1 and 8.4.0). Over TLS (to the server,
  // or to an HTTPS proxy) the first write is also cut at the upload buffer,
  // copied into it; from 8.3.0 (2485547da0) every first write is. A request
  // with a body is done only when its body is written, and goes out whole.
  // Gone in 8.7.0, whose writing of a request is new.
  //   A head no longer than the upload buffer therefore goes out whole
  // whatever the first write takes: the upload loop's one buffer holds all
  // the rest. Such a request gets an upload buffer as long as its head
  // (request_head.hpp), and no head libcurl builds is longer than the most
  // it takes (kLongestHead < kUploadBufferMax).
  bool bodiless_head_cut = false;
  // Over TLS from 8.10.0 to 8.15.x, such a head (a request whose body is
  // none or empty) that the first write does not take whole fails the
  // transfer at once (CURLE_SEND_ERROR, "SSL_write() error: ... bad length")
  // where that write took more of it than one upload buffer. Curl_req_send
  // (request.c) writes such a head straight from the request's buffer; where
  // OpenSSL takes it in part, SSL_write says "try again", libcurl counts
  // nothing written, copies the whole head into its upload buffer (sendbuf, a
  // bufq of chunks CURLOPT_UPLOAD_BUFFERSIZE long, made in
  // Curl_req_soft_reset) and retries with that buffer's first chunk
  // (req_send_buffer_flush, Curl_bufq_peek). OpenSSL takes a retry from
  // another address, as lib/vtls/openssl.c sets
  // SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER from 8.10.0 on, but refuses one
  // shorter than what the blocked call took, its pending record included
  // (ssl3_write_bytes). Nothing on the way cuts the retry (a debug build's
  // test switches aside): xfer_send, whose speed limit counts body bytes
  // alone, Curl_xfer_send, Curl_conn_send and Curl_cf_send pass it on, as do
  // the filters of a proxy's tunnel (Curl_cf_def_send) and ssl_cf_send to
  // ossl_send's one SSL_write; through an HTTPS proxy the server's TLS hands
  // its records to the proxy's (ossl_bio_cf_out_write), and OpenSSL retries
  // each from its own buffer with its own length. Read in 8.10.0 and 8.14.1.
  // 8.16.0 retries with the length that blocked (in 8.19.0, ossl_send keeps
  // blocked_ssl_write_len, and Curl_req_send writes straight only a head
  // that fits one chunk). 8.7.x and 8.8.x refuse any retry from another
  // address, which only the OpenSSL context libcurl makes could allow
  // (README).
  //   A head that fits the upload buffer is retried whole, the length that
  // blocked, from the buffer's one chunk: such a request gets an upload
  // buffer as long as its head, as above.
  bool bodiless_tls_retry_cut = false;
  // The same for the head of a CONNECT to an HTTP or HTTPS proxy, whatever
  // the request it tunnels: it is written by Curl_buffer_send, then one
  // upload buffer more (send_CONNECT, in http_proxy.c to 8.0.1 and
  // cf-h1-proxy.c from 8.1.0, read in 7.88.1, 8.0.1, 8.1.0, 8.1.2, 8.2.0,
  // 8.2.1 and 8.3.0), and libcurl then waits for the proxy's answer. Gone in
  // 8.4.0, which writes a CONNECT from a buffer of its own to its end. It is
  // long only by the proxy's credentials (no header of ours goes in it).
  bool connect_head_cut = false;
  // While part of a CONNECT is still to be written, the connection is
  // watched for reading, though nothing is read until the CONNECT is all
  // out (H1_CONNECT in cf-h1-proxy.c receives only after send_CONNECT).
  //   From 8.4.0 to 8.6.x for reading alone: a CONNECT is written from a
  // buffer of its own, but the proxy waits for the rest and libcurl for its
  // answer, until the timeout (cf_h1_proxy_get_select_socks in cf-h1-proxy.c
  // of 8.4.0 and cf_h1_proxy_adjust_pollset of 8.5.0, read in their
  // sources, ask for writing only while CONNECT.sending says so, which
  // nothing sets any more; 8.6.0 is taken as 8.5.0). 8.7.0 asks for writing
  // alone while the tunnel's state is H1_TUNNEL_CONNECT (tunnel_want_send),
  // which it leaves only once send_CONNECT wrote the last byte (read in
  // 8.7.1, whose tag names itself 8.7.0, in 8.8.0 and in 8.9.1).
  //   From 8.10.0 for reading as well: the connection's socket filter, last
  // to adjust the pollset, adds reading while it is not yet "active"
  // (cf_socket_adjust_pollset in cf-socket.c), and it becomes active only
  // when the whole chain is connected, the tunnel and the TLS over it
  // included (CF_CTRL_CONN_INFO_UPDATE; up to 8.9.1 the happy-eyeballs
  // filter also sent it to the socket filter once the TCP connection was
  // up, cf_he_connect in connect.c, which "connect: limit update IP info"
  // in 8.10.0's release notes took out). Read in 8.9.1, 8.10.0, 8.11.1,
  // 8.14.1, 8.19.0, 8.20.0 and 8.21.0. Bytes that came in and wait to be
  // read (an HTTPS proxy's TLS 1.3 session tickets) then report the socket
  // readable again and again, and each report runs a transfer that reads
  // nothing.
  //   The loop watches the socket for writing alone, as 8.7.0 asks, from
  // the CONNECT's start to its last byte as libcurl shows them
  // (IoLoop::follow_connect), and each report runs the tunnel's next write.
  // At no other time: a writable socket with nothing to write would wake
  // the loop again and again.
  bool connect_watched_for_reading = false;
  // A body shorter than 64 KiB (MAX_INITIAL_POST_SIZE) is built into the
  // head's buffer, after the blank line, so that it and the head together
  // are at most kLongestHead (Curl_http_bodysend in http.c, read in 7.88.1
  // and 8.4.0; gone in 8.7.0 with the new writing of a request).
  bool body_built_with_head = false;
  // A release with a fault that no workaround here can keep from the rest
  // of the process: the module refuses to load with it, and this says why
  // (nullptr: none).
  //   8.9.0 keeps the sockets of connections it is shutting down (a TLS
  //   close still pending) registered and never removes them: the I/O
  //   threads wake on them for good, at full CPU (fixed in 8.9.1).
  //   8.9.1 restores a zeroed sigaction for SIGPIPE in every call that runs
  //   a transfer set with CURLOPT_NOSIGNAL (sigpipe_init leaves the state
  //   it compares with at "signals used", and the first sigpipe_apply
  //   restores what was never saved): SIG_DFL for the whole process, so
  //   the next write to a closed pipe or socket on any thread kills it
  //   (fixed in 8.10.0). Only libcurl's own call changes the disposition
  //   back, after another thread may already have died of it.
  const char* refused = nullptr;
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
