// Whether the peer of a TLS connection ended it with its close_notify
// alert. An HTTP/1.1 answer framed by neither a length nor chunks ends where
// its connection ends, and over TLS that end is the peer's only once its
// close_notify was read (RFC 9112 §9.8): a bare TCP FIN may be a server that
// died mid-body, or anyone on the path. libcurl before 8.14.1 takes such a
// FIN as the clean end of the data: its BIO answers OpenSSL's BIO_CTRL_EOF
// from the connection's state, connected until libcurl closes it, so
// OpenSSL reports no unexpected EOF and SSL_read's bare 0 reads as the end
// (from 8.14.1 the BIO answers whether the socket's read returned 0, and
// OpenSSL fails the read). So the transport sees the alert itself.
//
// libcurl hands each SSL_CTX it makes (one per TLS connection: the server's,
// and an HTTPS proxy's before it) to CURLOPT_SSL_CTX_FUNCTION, where
// `watch_tls_close` gives it a record that OpenSSL's info callback marks as
// the alert is read. The record outlives the connection: the transfer that
// read its answer there looks at it after libcurl closed it.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

namespace velmora::http::detail {

struct TlsClose {
  std::atomic<bool> seen{false};
};

// Whether the loaded libcurl speaks TLS with the OpenSSL this module
// calls: its SSL_CTX is then one whose alerts can be watched here.
bool tls_close_watchable() noexcept;

// Whether `named`, the TLS library libcurl names (curl_version_info's
// ssl_version), says that it speaks TLS through `ours` ("OpenSSL/3.0.19",
// this module's). A MultiSSL libcurl names every backend it was built
// with, in an order fixed at its build, and brackets those not in use:
// "(GnuTLS/3.7.9) OpenSSL/3.0.19" is OpenSSL in use, "GnuTLS/3.7.9
// (OpenSSL/3.0.19)" GnuTLS. The one name not bracketed must be `ours`.
bool tls_in_use_is(std::string_view named, std::string_view ours) noexcept;

// The record of the SSL_CTX `ssl_ctx` (an OpenSSL SSL_CTX*), made and
// attached on first use; nullptr where it cannot be attached.
std::shared_ptr<TlsClose> watch_tls_close(void* ssl_ctx);

}  // namespace velmora::http::detail
