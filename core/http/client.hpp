// The HTTP transport: a client with its own connection pool, default headers
// and whole-request timeout. Every transfer runs on one of the process's I/O
// threads (each with its own libcurl multi handle; see io.hpp); callers await
// the outcome as a Task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime/task.hpp"

namespace velmora::http {

// Ordered (name, value) pairs; names are lower-case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Whether `list` has a header named `name` (ASCII case ignored): a request's
// own headers replace the client's defaults of the same name.
bool has_header(const HeaderList& list, std::string_view name);

struct HttpClientOptions {
  // Whole-request limit (connect, send, wait, read the body). 0 is a real
  // zero-second limit: every request fails with a timeout.
  std::uint64_t timeout_secs = 30;
  // Idle connections kept per host (scheme, host and port), counted across
  // the client's I/O threads; none means unlimited, 0 keeps none.
  std::optional<std::size_t> pool_max_idle_per_host;
  // Sent with every request, in this order, unless the request sets a header
  // of the same name.
  HeaderList default_headers;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, PATCH, DELETE, HEAD
  std::string url;             // finished ASCII href
  HeaderList headers;          // override defaults by name (case-insensitive)
  std::optional<std::string> body;
  // On a 2xx status the body is never read: the call ends when the head arrives.
  bool status_first = false;
  // Sent on a new connection that is closed when the transfer ends, never on
  // a pooled one (for requests that carry payment: the connection's state
  // depends on nobody else's answer).
  bool fresh_connection = false;
  // A 3xx answer is followed (same origin only); when false it is the answer.
  bool follow_redirects = true;
  // The URL carries a credential (an endpoint's access token in its path):
  // failures show only its scheme, host and port.
  bool secret_url = false;
};

// The most one response body may hold. A longer body aborts the transfer and
// fails the call (HttpResponse::body_error).
inline constexpr std::size_t kMaxResponseBody = std::size_t{256} << 20;

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // lower-case names, in arrival order
  std::string body;    // raw bytes of the body as received
  // A failure while the body was read; the head arrived. Http case data.
  std::optional<HttpFailure> body_error;

  // The first header of that (lower-case) name.
  const std::string* header(std::string_view lower_name) const;
  // The body as text: UTF-8 with every invalid sequence replaced by U+FFFD.
  std::string text() const;
};

namespace detail {
struct ClientCore;
}

// Hands a job that starts an operation to an I/O thread that is awake: one
// that polls with nothing to do first, else one in the middle of a turn
// (it runs the job at its next turn), so that no sleeping worker is woken
// for it. False, with nothing done, when every I/O thread sleeps.
bool run_on_awake_io_thread(rt::Job* job);

class HttpClient {
 public:
  // Builds a client (no connection, no thread). The proxy and trust settings
  // (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY in either case, except
  // upper-case HTTP_PROXY under CGI, i.e. when REQUEST_METHOD is set;
  // SSL_CERT_FILE, SSL_CERT_DIR) are read from the environment here.
  // Fails with the phrase "builder error" when libcurl cannot be set up.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);

  // Sends one request (following same-origin redirects) and completes when
  // the response head and body are in, or at once after the head for a
  // status-first request with a 2xx status. A failure before the head is the
  // error; a failure while reading the body is HttpResponse::body_error.
  // A response counts only once its head (after any 1xx heads) reached its
  // blank line: a connection that ends inside the head is the error "error
  // sending request", however libcurl ended the transfer.
  // Only http: and https: URLs are sent; any other scheme, a header value
  // that fails the byte check (valid_header_value), and a request with a
  // head longer than libcurl builds (head_too_long, request_head.hpp) fails
  // with "builder error" before anything is sent; a redirect to such a
  // request fails the call with "builder error following redirect", after
  // its first request was carried out. Every other head goes out whole:
  // where the loaded libcurl would stop writing a long one part way, the
  // transfer gets an upload buffer that holds it (upload_buffer_for).
  // HttpFailure::never_sent tells a failure
  // that provably wrote nothing of the request (refused URL or header value,
  // no connection, no TLS session: libcurl never reached the point of writing
  // it) from one that may have reached the server; from the first write on,
  // and after a redirect (the call's first request was carried out), a
  // failure is never of kind Connect.
  // A request is written at most once, except that a GET, HEAD, PUT or
  // DELETE may be written a second time, on another connection, when the
  // pooled connection it was written on closed before any byte of an answer
  // (the idempotent methods); anything else then fails with "error sending
  // request". A pooled connection found holding bytes that no request asked
  // for, right before a request is written on it, is not used: the request
  // goes out on a new one. A response whose head and body (by Content-Length)
  // arrived whole is the answer even if writing the rest of the request
  // failed; a response with two different Content-Length values is the
  // error "error sending request".
  // The client must outlive the returned task (hold the shared_ptr).
  rt::Task<Result<HttpResponse>> send(HttpRequest request) const;

  const HttpClientOptions& options() const;

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

 private:
  explicit HttpClient(std::shared_ptr<detail::ClientCore> core);
  std::shared_ptr<detail::ClientCore> core_;
};


}  // namespace velmora::http
