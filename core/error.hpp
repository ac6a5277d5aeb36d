// The one error value of the core. Every fallible operation returns either
// its result or exactly one SdkError; expected failures never unwind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmora {

namespace json {
class Value;
class Document;
}

// What a caller needs to reconcile a payment whose outcome is unknown; each
// part is present only where it applies (a channel open or top-up).
struct PaymentReconcile {
  std::optional<std::string> channel_id;
  std::shared_ptr<const json::Value> channel;  // the channel state had the call succeeded
  std::optional<std::string> amount;           // the deposit moved, decimal base units
};

// How a transport failure came about; it picks the Python exception class.
enum class HttpKind : std::uint8_t { Timeout = 0, Connect = 1, Other = 2, NotHttp = 3 };

// The HTTP client's error value: one fixed phrase naming the failed stage,
// optionally followed by " for url (<url>)".
struct HttpFailure {
  std::string phrase;  // "error sending request", "builder error", ...
  std::string url;     // the full request URL; empty when has_url is false
  bool has_url = false;
  HttpKind kind = HttpKind::Other;  // Timeout, Connect or Other
  // Nothing of the request was written: it failed before (refused URL or
  // header value, no connection). Unknown or false means some of it may
  // have reached the server.
  bool never_sent = false;

  // A failure before any byte of the request was written (never_sent set).
  static HttpFailure unsent(std::string phrase, std::string url, HttpKind kind) {
    HttpFailure f{std::move(phrase), std::move(url), true, kind};
    f.never_sent = true;
    return f;
  }

  std::string display() const;
};

// The ten error kinds of the URL parser.
enum class UrlErrorKind : std::uint8_t {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};
const char* url_error_text(UrlErrorKind kind);

// Reason phrase of an HTTP status code, or nullptr when the code has none.
const char* reason_phrase(std::uint16_t status);

class SdkError {
 public:
  enum class Case : std::uint8_t {
    Http = 0,
    Api = 1,
    Decode = 2,
    InvalidUrl = 3,
    Config = 4,
    Rpc = 5,
    PaymentUnsupported = 6,
    PaymentRejected = 7,
    PaymentIndeterminate = 8,
  };

  static SdkError http(HttpFailure failure);
  static SdkError api(std::uint16_t status, std::string body);
  // `reader_error` is the JSON reader's full text, position included.
  static SdkError decode(std::string reader_error, std::string body);
  static SdkError invalid_url(UrlErrorKind kind);
  static SdkError config(std::string message);
  // `data`: the error object's "data" member as read; nullptr when absent,
  // null or not readable as a value.
  static SdkError rpc(std::int64_t code, std::string message,
                      std::shared_ptr<const json::Document> data = nullptr);
  static SdkError payment_unsupported(std::string detail);
  static SdkError payment_rejected(std::uint16_t status, std::string body);
  // `context` (never a secret) follows the fixed text after "; ".
  static SdkError payment_indeterminate(std::string context = {}, PaymentReconcile reconcile = {});

  Case which() const { return case_; }
  // 0 timeout, 1 connect, 2 other transport failure, 3 not a transport failure.
  std::uint8_t http_kind() const;
  std::string display() const;
  // The display text up to the body, for the cases whose text ends with the
  // whole body (Api, Decode, PaymentRejected); display() is this + body().
  std::string display_head() const;
  // Moves the body out (the error keeps an empty one), so that a large
  // body is not held twice while it is turned into something else.
  std::string take_body() { return std::move(body_); }

  // Fields, valid for the cases that carry them.
  std::uint16_t status() const { return status_; }          // Api, PaymentRejected
  const std::string& body() const { return body_; }         // Api, Decode, PaymentRejected
  const std::string& message() const { return text_; }      // Config, Rpc; Decode: reader error
  const std::string& detail() const { return text_; }       // PaymentUnsupported
  std::int64_t code() const { return code_; }               // Rpc
  const std::shared_ptr<const json::Document>& rpc_data() const { return rpc_data_; }  // Rpc
  UrlErrorKind url_kind() const { return url_kind_; }       // InvalidUrl
  const HttpFailure& http_failure() const { return http_; }  // Http
  const PaymentReconcile& reconcile() const;                 // PaymentIndeterminate

 private:
  explicit SdkError(Case c) : case_(c) {}
  Case case_;
  std::uint16_t status_ = 0;
  std::int64_t code_ = 0;
  UrlErrorKind url_kind_ = UrlErrorKind::EmptyHost;
  std::string text_;
  std::string body_;
  HttpFailure http_;
  std::shared_ptr<const PaymentReconcile> reconcile_;
  std::shared_ptr<const json::Document> rpc_data_;
};

// Either a value or one SdkError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(SdkError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  SdkError& error() & { return std::get<1>(v_); }
  const SdkError& error() const& { return std::get<1>(v_); }
  SdkError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, SdkError> v_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(SdkError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  SdkError& error() & { return std::get<1>(v_); }
  const SdkError& error() const& { return std::get<1>(v_); }
  SdkError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<Unit, SdkError> v_;
};

}  // namespace velmora
