#include "core/http/client.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>

#include "core/http/header_value.hpp"
#include "core/http/io.hpp"
#include "core/http/redirect.hpp"
#include "core/http/request_head.hpp"
#include "core/http/url_shown.hpp"
#include "core/text.hpp"

namespace velmora::http {

bool has_header(const HeaderList& list, std::string_view name) {
  for (const auto& h : list) {
    if (ascii_iequals(h.first, name)) return true;
  }
  return false;
}

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The upper-case variable when set, else the lower-case one.
std::string env_either(const char* upper, const char* lower) {
  std::string v = env_text(upper);
  return v.empty() ? env_text(lower) : v;
}

// "name: value", or "name;" for an empty value (libcurl's way to send one).
bool append_header(curl_slist*& list, const std::string& name, const std::string& value) {
  std::string line = name;
  if (value.empty()) {
    line += ';';
  } else {
    line += ": ";
    line += value;
  }
  curl_slist* n = curl_slist_append(list, line.c_str());
  if (n == nullptr) return false;
  list = n;
  return true;
}

// Headers libcurl would add on its own and that we never want.
bool append_suppressions(curl_slist*& list) {
  curl_slist* n = curl_slist_append(list, "Expect:");
  if (n == nullptr) return false;
  list = n;
  return true;
}

curl_slist* build_slist(const HeaderList& defaults, const HeaderList& own) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : defaults) {
    if (!has_header(own, name) && !append_header(list, name, value)) goto fail;
  }
  for (const auto& [name, value] : own) {
    if (!append_header(list, name, value)) goto fail;
  }
  if (!append_suppressions(list)) goto fail;
  return list;
fail:
  curl_slist_free_all(list);
  return nullptr;
}

std::atomic<std::uint64_t> g_next_id{1};

// Idle-connection limits above this are no limit: no process holds more
// descriptors.
constexpr std::size_t kMaxCountedIdle = std::size_t{1} << 31;

using Clock = std::chrono::steady_clock;

// Awaits one transfer on the I/O thread.
struct SendOp final : rt::CancelHook, detail::Waiter {
  std::shared_ptr<detail::ClientCore> core;
  HttpRequest* request;  // moved into the transfer, which hands it back
  long timeout_ms;
  std::uint64_t id = 0;
  std::size_t lane = 0;

  SendOp(std::shared_ptr<detail::ClientCore> c, HttpRequest* r, long t)
      : core(std::move(c)), request(r), timeout_ms(t) {
    request_back = r;
  }

  void on_cancel() noexcept override {
    cancel_requested.store(true, std::memory_order_release);
    detail::IoLoop::get(lane).cancel(id);
  }

  bool await_ready() const noexcept { return false; }

  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    job.handle = h;
    job.op = h.promise().op;
    id = g_next_id.fetch_add(1, std::memory_order_relaxed);
    // The lane and the id are set before the cancel hook is registered: a
    // cancel on another thread reads both (under the token's lock, which
    // set_hook takes too) to send the Cancel to the I/O thread that will run
    // the transfer. Its Submit and that Cancel then meet on one queue, in
    // either order: the transfer is removed if it started, or start() sees
    // cancel_requested and answers it without starting it.
    detail::IoLoop& loop = detail::IoLoop::get(0);  // starts the I/O threads
    // With an idle limit, calls to one host go where its idle connections are.
    std::string host = core->idle_count ? detail::origin_of(request->url) : std::string();
    lane = core->pick_lane(host);
    if (job.op != nullptr && job.op->token) {
      if (!job.op->token->set_hook(this)) {
        // Cancelled already: the job drops the operation.
        job.next = nullptr;
        rt::executor_of(job.op).post_batch(&job, &job, 1);
        return;
      }
      job.hook = this;
    }
    auto* t = new detail::Transfer();
    t->core = core;
    t->lane = lane;
    core->lanes[lane].in_flight.fetch_add(1, std::memory_order_relaxed);
    core->lanes[lane].used.store(true, std::memory_order_relaxed);
    t->id = id;
    t->host = std::move(host);
    t->request = std::move(*request);
    t->timeout_ms = timeout_ms;
    t->waiter = this;
    if (!t->request.headers.empty()) {
      t->own_slist = build_slist(core->options.default_headers, t->request.headers);
    }
    (lane == 0 ? loop : detail::IoLoop::get(lane)).submit(t);
  }

  Result<HttpResponse> await_resume() { return std::move(*result); }
};

bool has_http_scheme(std::string_view url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

bool headers_valid(const HeaderList& headers) {
  for (const auto& h : headers) {
    if (!valid_header_value(h.second) || !header_value_fits(h.second)) return false;
  }
  return true;
}

// A transport failure of a request whose URL carries a credential shows the
// URL without it.
Result<HttpResponse> shown(Result<HttpResponse> r, bool secret_url) {
  if (r.ok() || !secret_url || r.error().which() != SdkError::Case::Http) return r;
  HttpFailure f = r.error().http_failure();
  if (!f.has_url) return r;
  f.url = url_without_secrets(f.url);
  return SdkError::http(std::move(f));
}

// A failure of the request sent after a redirect: the call's first request
// was carried out, so the call is never one that sent nothing or made no
// connection.
SdkError after_redirect(SdkError e) {
  HttpFailure f = e.http_failure();
  f.never_sent = false;
  if (f.kind == HttpKind::Connect) f.kind = HttpKind::Other;
  return SdkError::http(std::move(f));
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  detail::global_init();
  auto core = std::make_shared<detail::ClientCore>();
  core->options = std::move(options);
  const std::uint64_t secs = core->options.timeout_secs;
  if (secs == 0) {
    core->zero_timeout = true;
  } else if (secs > static_cast<std::uint64_t>(std::numeric_limits<long>::max() / 1000)) {
    core->timeout_ms = 0;  // beyond what libcurl can express: no limit
  } else {
    core->timeout_ms = static_cast<long>(secs) * 1000;
  }
  if (const auto& limit = core->options.pool_max_idle_per_host) {
    // 0 keeps nothing; a count beyond any number of connections a process
    // can hold (a negative setting widened) is no limit.
    if (*limit == 0) {
      core->forbid_reuse = true;
    } else if (*limit <= kMaxCountedIdle) {
      core->idle_count = std::make_shared<detail::IdleCount>(*limit);
    }
  }
  HeaderList none;
  core->default_slist = build_slist(core->options.default_headers, none);
  // The connection pools are made by the I/O threads on first use.
  if (core->default_slist == nullptr) return SdkError::config("builder error");
  // Under CGI the request's "Proxy:" header arrives as HTTP_PROXY, so the
  // upper-case name cannot be trusted there; the lower-case one still counts.
  core->proxy.http = std::getenv("REQUEST_METHOD") != nullptr ? env_text("http_proxy")
                                                               : env_either("HTTP_PROXY", "http_proxy");
  core->proxy.https = env_either("HTTPS_PROXY", "https_proxy");
  core->proxy.all = env_either("ALL_PROXY", "all_proxy");
  core->proxy.no_proxy = env_either("NO_PROXY", "no_proxy");
  core->cainfo = env_text("SSL_CERT_FILE");
  core->capath = env_text("SSL_CERT_DIR");
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(core)));
}

bool run_on_awake_io_thread(rt::Job* job) {
  if (!detail::IoLoop::started()) return false;
  // An idle one first; else one that is in the middle of a turn, which
  // takes the job at its next turn without a wake-up.
  for (std::size_t i = 0; i < detail::IoLoop::count(); ++i) {
    if (detail::IoLoop::get(i).run_if_awake(job, true)) return true;
  }
  for (std::size_t i = 0; i < detail::IoLoop::count(); ++i) {
    if (detail::IoLoop::get(i).run_if_awake(job, false)) return true;
  }
  return false;
}

HttpClient::HttpClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return core_->options; }

rt::Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  std::shared_ptr<detail::ClientCore> core = core_;
  const bool secret = request.secret_url;
  const bool follow = request.follow_redirects;
  // Only HTTP and HTTPS are ever spoken: libcurl would otherwise also follow
  // file:, ftp:, gopher: and other URLs that a base URL may name. A header
  // value with a control byte would add headers or a second request; one
  // too long for libcurl would be left out of it. A head longer than
  // libcurl builds would fail in it, after the request was taken as sent.
  const detail::CurlQuirks& quirks = detail::loaded_curl_quirks();
  if (!has_http_scheme(request.url) || !headers_valid(request.headers) ||
      detail::head_too_long(quirks, request, core->options.default_headers, core->proxy)) {
    co_return shown(SdkError::http(HttpFailure::unsent("builder error", std::move(request.url), HttpKind::Other)),
                    secret);
  }
  if (core->zero_timeout) {
    co_return shown(
        SdkError::http(HttpFailure::unsent("error sending request", std::move(request.url), HttpKind::Timeout)),
        secret);
  }
  // The limit covers every hop of a redirect chain. The time left is the
  // limit minus the time spent so far (a deadline on the clock would overflow
  // for very large limits).
  const bool limited = core->timeout_ms > 0;
  const Clock::time_point start = Clock::now();
  long timeout_ms = core->timeout_ms;
  for (int redirects = 0;; ++redirects) {
    SendOp op(core, &request, timeout_ms);
    Result<HttpResponse> r = co_await op;
    if (!r.ok()) {
      // After a redirect the call's first request was carried out, whatever
      // became of the next one.
      if (redirects > 0 && r.error().which() == SdkError::Case::Http) r = after_redirect(std::move(r).error());
      co_return shown(std::move(r), secret);
    }
    if (!follow || !is_redirect(r->status)) co_return std::move(r);
    const std::string* location = r->header("location");
    if (location == nullptr) co_return std::move(r);
    // The transfer handed the request back; follow same-origin targets only.
    std::optional<std::string> next = same_origin_redirect(request.url, *location);
    if (!next) co_return std::move(r);  // other origins are never followed
    if (redirects >= 10) {
      co_return shown(SdkError::http(HttpFailure{"error following redirect", std::move(request.url), true,
                                                 HttpKind::Other}),
                      secret);
    }
    redirect_request(request, r->status, std::move(*next));
    // The next request is never sent; the call's first one was.
    if (detail::head_too_long(quirks, request, core->options.default_headers, core->proxy)) {
      co_return shown(SdkError::http(HttpFailure{"builder error following redirect", std::move(request.url), true,
                                                 HttpKind::Other}),
                      secret);
    }
    if (limited) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      const long left = spent >= core->timeout_ms ? 0 : core->timeout_ms - static_cast<long>(spent);
      if (left <= 0) {
        co_return shown(SdkError::http(HttpFailure{"error sending request", std::move(request.url), true,
                                                   HttpKind::Timeout}),
                        secret);
      }
      timeout_ms = left;
    }
  }
}

}  // namespace velmora::http
