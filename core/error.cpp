/*
 * Builds the error values and their user-facing text. Static factories create each SdkError case
 * and fill only the fields that case carries; the rest keep their defaults. display() picks a
 * fixed lead-in per case and, for Api, Decode and PaymentRejected, appends the stored body after
 * display_head(). An Http failure's URL goes through shown_url, so a userinfo password never
 * reaches a message.
 */
#include "core/error.hpp"

namespace velmora {

namespace {
// The URL as shown in a message: a password in its userinfo is a credential
// and is replaced by "***".
std::string shown_url(const std::string& url) {
  std::size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  // The search runs backward from the end of the authority, so an '@' that appears only in the
  // path, query or fragment is ignored, and the last '@' before the path ends the userinfo.
  std::size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}
}  // namespace

std::string HttpFailure::display() const {
  // Without a URL the text is the phrase alone, with no " for url (...)" suffix.
  if (!has_url) return phrase;
  std::string s = phrase;
  s += " for url (";
  s += shown_url(url);
  s += ')';
  return s;
}

const char* url_error_text(UrlErrorKind kind) {
  switch (kind) {
    case UrlErrorKind::EmptyHost: return "empty host";
    case UrlErrorKind::IdnaError: return "invalid international domain name";
    case UrlErrorKind::InvalidPort: return "invalid port number";
    case UrlErrorKind::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlErrorKind::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlErrorKind::InvalidDomainCharacter: return "invalid domain character";
    case UrlErrorKind::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlErrorKind::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case UrlErrorKind::SetHostOnCannotBeABaseUrl:
      return "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set";
    case UrlErrorKind::Overflow: return "URLs more than 4 GB are not supported";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

const char* reason_phrase(std::uint16_t s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Codes without a phrase give nullptr rather than text, so each caller supplies its own
    // placeholder, as display_head does with "<unknown status code>".
    default: return nullptr;
  }
}

// Each factory below constructs through the private Case constructor and then sets only the
// members its accessors document for that case.
SdkError SdkError::http(HttpFailure failure) {
  SdkError e(Case::Http);
  e.http_ = std::move(failure);
  return e;
}
SdkError SdkError::api(std::uint16_t status, std::string body) {
  SdkError e(Case::Api);
  e.status_ = status;
  e.body_ = std::move(body);
  return e;
}
SdkError SdkError::decode(std::string reader_error, std::string body) {
  SdkError e(Case::Decode);
  e.text_ = std::move(reader_error);
  e.body_ = std::move(body);
  return e;
}
SdkError SdkError::invalid_url(UrlErrorKind kind) {
  SdkError e(Case::InvalidUrl);
  e.url_kind_ = kind;
  return e;
}
SdkError SdkError::config(std::string message) {
  SdkError e(Case::Config);
  e.text_ = std::move(message);
  return e;
}
SdkError SdkError::rpc(std::int64_t code, std::string message, std::shared_ptr<const json::Document> data) {
  SdkError e(Case::Rpc);
  e.code_ = code;
  e.text_ = std::move(message);
  e.rpc_data_ = std::move(data);
  return e;
}
SdkError SdkError::payment_unsupported(std::string detail) {
  SdkError e(Case::PaymentUnsupported);
  e.text_ = std::move(detail);
  return e;
}
SdkError SdkError::payment_rejected(std::uint16_t status, std::string body) {
  SdkError e(Case::PaymentRejected);
  e.status_ = status;
  e.body_ = std::move(body);
  return e;
}
SdkError SdkError::payment_indeterminate(std::string context, PaymentReconcile reconcile) {
  SdkError e(Case::PaymentIndeterminate);
  e.text_ = std::move(context);
  // The shared record is allocated only when at least one part is present; otherwise reconcile_
  // stays null and reconcile() returns the empty one.
  if (reconcile.channel_id || reconcile.channel || reconcile.amount) {
    e.reconcile_ = std::make_shared<const PaymentReconcile>(std::move(reconcile));
  }
  return e;
}

const PaymentReconcile& SdkError::reconcile() const {
  // A function-local static gives callers a reference that stays valid for every case, including
  // errors that carry no reconcile record.
  static const PaymentReconcile none;
  return reconcile_ ? *reconcile_ : none;
}

std::uint8_t SdkError::http_kind() const {
  // Any case other than Http gives 3. Inside Http, Timeout and Connect map to 0 and 1, and every
  // other kind, NotHttp included, falls to 2.
  if (case_ != Case::Http) return 3;
  switch (http_.kind) {
    case HttpKind::Timeout: return 0;
    case HttpKind::Connect: return 1;
    default: return 2;
  }
}

// For Api, Decode and PaymentRejected the text stops just before the body, so a caller can use the
// head without copying a large body. Every other case returns its whole display text.
std::string SdkError::display_head() const {
  switch (case_) {
    case Case::Api: {
      std::string s = "API error (status " + std::to_string(status_) + ' ';
      const char* phrase = reason_phrase(status_);
      s += phrase ? phrase : "<unknown status code>";
      s += "): ";
      return s;
    }
    case Case::Decode:
      return "Failed to decode response: " + text_ + "\nBody: ";
    case Case::PaymentRejected:
      return "payment rejected by the gateway (status " + std::to_string(status_) + "): ";
    default:
      return display();
  }
}

std::string SdkError::display() const {
  switch (case_) {
    case Case::Http:
      return "HTTP error: " + http_.display();
    case Case::Api:
    case Case::Decode:
    case Case::PaymentRejected:
      // For example, Api with status 404 and body "x" gives "API error (status 404 Not Found): x".
      return display_head() + body_;
    case Case::InvalidUrl:
      return std::string("Invalid URL: ") + url_error_text(url_kind_);
    case Case::Config:
      return "Configuration error: " + text_;
    case Case::Rpc:
      return "JSON-RPC error (code " + std::to_string(code_) + "): " + text_;
    case Case::PaymentUnsupported:
      return "no supported payment option matched the selector; offered: " + text_;
    case Case::PaymentIndeterminate:
    {
      std::string s =
          "payment result indeterminate: request sent but response lost \xE2\x80\x94 do not blindly "
          "retry (may have been charged)";
      // The context and its "; " separator are added only when the context is non-empty, so a
      // default-constructed context leaves the fixed warning alone.
      if (!text_.empty()) s.append("; ").append(text_);
      return s;
    }
  }
  // Reached only for a Case value outside the listed enumerators, and then yields an empty string.
  return {};
}

}  // namespace velmora
