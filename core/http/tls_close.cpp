#include "core/http/tls_close.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace velmora::http::detail {
namespace {

// A record per SSL_CTX, held by the SSL_CTX through its own ex-data slot and
// released with it.
void free_record(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<TlsClose>*>(ptr);
}

int record_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_record);
  return index;
}

// Every alert passes here, the peer's as it is read and our own as it is
// written (libcurl sends its close_notify as it closes a connection, before
// the transfer's end is judged): only a read one counts. close_notify is
// description 0, at the warning level in TLS 1.2 and 1.3 alike.
void on_info(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (ret & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
  const int index = record_index();
  if (index < 0) return;
  auto* record = static_cast<std::shared_ptr<TlsClose>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), index));
  if (record != nullptr) (*record)->seen.store(true, std::memory_order_relaxed);
}

}  // namespace

bool tls_in_use_is(std::string_view named, std::string_view ours) noexcept {
  std::string_view in_use;
  int unbracketed = 0;
  std::size_t i = 0;
  while (i < named.size()) {
    if (named[i] == ' ') {
      ++i;
    } else if (named[i] == '(') {
      const std::size_t close = named.find(')', i);
      if (close == std::string_view::npos) return false;
      i = close + 1;
    } else {
      const std::size_t end = std::min(named.find(' ', i), named.size());
      in_use = named.substr(i, end - i);
      ++unbracketed;
      i = end;
    }
  }
  return unbracketed == 1 && !ours.empty() && in_use == ours;
}

bool tls_close_watchable() noexcept {
  // libcurl names its TLS library "OpenSSL/" and that library's own version
  // string, as it reads it at run time: the same release as the one this
  // module loaded is the same library in this process (a libcurl built on
  // another TLS library, or on another OpenSSL, hands over an SSL_CTX of
  // another layout, or none). A MultiSSL libcurl has chosen its backend by
  // now (curl_global_init, CURL_SSL_BACKEND) and names it.
  static const bool same = [] {
    const curl_version_info_data* d = curl_version_info(CURLVERSION_NOW);
    if (d == nullptr || d->ssl_version == nullptr) return false;
    const std::string ours = std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
    return tls_in_use_is(d->ssl_version, ours);
  }();
  return same;
}

std::shared_ptr<TlsClose> watch_tls_close(void* ssl_ctx) {
  const int index = record_index();
  if (index < 0 || ssl_ctx == nullptr) return nullptr;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (auto* have = static_cast<std::shared_ptr<TlsClose>*>(SSL_CTX_get_ex_data(ctx, index))) return *have;
  auto* record = new std::shared_ptr<TlsClose>(std::make_shared<TlsClose>());
  if (SSL_CTX_set_ex_data(ctx, index, record) != 1) {
    delete record;
    return nullptr;
  }
  SSL_CTX_set_info_callback(ctx, &on_info);
  return *record;
}

}  // namespace velmora::http::detail
