// Whether the peer of a TLS connection ended it with its close_notify
// alert. An HTTP/1.1 answer framed by neither a length nor chunks ends where
// its connection ends, and over TLS that end is the peer's only once its
// close_notify was read (RFC 9112 §9.8): a bare TCP FIN may be a server that
// died mid-body, or anyone on the path. libcurl before 8.14.1 takes such a
// FIN as the clean end of the data (its OpenSSL reads are set to ignore an
// unexpected EOF), so the transport sees the alert itself.
//
// libcurl hands each SSL_CTX it makes (one per TLS connection: the server's,
// and an HTTPS proxy's before it) to CURLOPT_SSL_CTX_FUNCTION, where
// `watch_tls_close` gives it a record that OpenSSL's info callback marks as
// the alert is read. The record outlives the connection: the transfer that
// read its answer there looks at it after libcurl closed it.
#pragma once

#include <atomic>
#include <memory>

namespace velmora::http::detail {

struct TlsClose {
  std::atomic<bool> seen{false};
};

// Whether the loaded libcurl speaks TLS with the OpenSSL this module
// calls: its SSL_CTX is then one whose alerts can be watched here.
bool tls_close_watchable() noexcept;

// The record of the SSL_CTX `ssl_ctx` (an OpenSSL SSL_CTX*), made and
// attached on first use; nullptr where it cannot be attached.
std::shared_ptr<TlsClose> watch_tls_close(void* ssl_ctx);

}  // namespace velmora::http::detail
