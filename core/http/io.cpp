#include "core/http/io.hpp"
#include "core/http/curl_quirks.hpp"
#include "core/runtime/cpus.hpp"
#include "core/url/url.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#if VELMORA_MIMALLOC
#include <mimalloc.h>
#endif
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace velmora::http::detail {

namespace {

std::atomic<bool> g_started{false};
std::array<IoLoop*, kMaxIoThreads> g_loops{};
std::size_t g_count = 0;

// Bodies of a 2xx status-first response that are no bigger than this are
// drained after the caller was answered, so the connection stays pooled;
// larger or unknown ones abort the transfer (and close the connection).
constexpr std::uint64_t kDrainLimit = 64 * 1024;

// Wait at most this long for readiness, whatever libcurl's own timers say;
// every such wake-up also runs libcurl's timers.
constexpr int kPollCapMs = 1000;

// A client's lane with fewer transfers in flight than this takes the next
// transfer before any later lane is looked at.
constexpr std::size_t kLaneFew = 4;

// Events taken from the kernel per wait.
constexpr int kMaxEvents = 256;

// After a turn with work the I/O thread polls this long before it sleeps:
// the answer to a request it just sent, or the next request of a caller
// that awaits its calls one at a time, usually comes within that time, and
// a sleep and a wake-up cost more than the polling (on both sides). An
// idle SDK sleeps.
constexpr auto kPollBeforeSleep = std::chrono::microseconds(100);
// Pause instructions between two looks at the descriptors while polling
// (a few hundred nanoseconds to a microsecond).
constexpr int kPollPause = 16;

// An operation whose response body is at most this big goes on (decodes
// the body, ends or sends its next request) on the I/O thread that received
// it: cheaper than a hand-over to a worker and its wake-up. Larger bodies
// are decoded on a worker, so that they hold up no other transfer.
constexpr std::size_t kResumeHereLimit = 64 * 1024;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

HttpKind classify(CURLcode c) {
  switch (c) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpKind::Connect;
    default:
      return HttpKind::Other;
  }
}

// Whether a failed transfer provably wrote nothing of its request, judged by
// the stage it reached: libcurl marks the moment the request has been handed
// to the connection (its "pretransfer" time) only after the URL, the name
// lookup, the connection, a proxy tunnel and the TLS handshake, and after
// its first write of the request; a failure before that mark, whatever its
// error code (a connect or handshake timeout included), wrote nothing. A
// transfer that got past it (or whose stage cannot be read) may have reached
// the server. libcurl clears the mark when a transfer starts, so it is this
// request's own.
bool wrote_nothing(CURL* e) {
  curl_off_t pretransfer_us = -1;
  if (curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us) != CURLE_OK) return false;
  return pretransfer_us == 0;
}

// The response's Content-Length when it is a plain decimal number.
std::optional<std::uint64_t> content_length(const HttpResponse& r) {
  const std::string* v = r.header("content-length");
  if (v == nullptr || v->empty() || v->size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// A response whose head arrived and whose body is complete by its framing
// (a Content-Length reached, or a status or method without a body): the
// server's whole answer, whatever went wrong with the request's sending
// afterwards (a server may answer a request it refuses before reading all of
// it, then close). A chunked body's end is not visible here.
bool complete_by_framing(const Transfer& t) {
  const HttpResponse& r = t.response;
  if (r.status == 204 || r.status == 304 || t.request.method == "HEAD") return true;
  if (r.header("transfer-encoding") != nullptr) return false;
  const std::optional<std::uint64_t> n = content_length(r);
  return n && *n == r.body.size();
}

// The origin a request's connection is pooled under: "scheme://host:port".
std::string origin_of(const std::string& url) {
  auto parsed = url::Url::parse(url);
  if (!parsed.ok()) return url;
  const url::Origin o = parsed->origin();
  return o.scheme + "://" + o.host + ":" + std::to_string(o.port);
}

// How many times libcurl may write one request: once for methods whose
// repetition can change what the server does (POST, PATCH, anything not
// named idempotent), twice for GET, HEAD, PUT and DELETE.
int max_attempts(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ? 2 : 1;
}

bool ieq_prefix(const char* p, std::size_t n, const char* lit) {
  std::size_t m = std::strlen(lit);
  if (n < m) return false;
  for (std::size_t i = 0; i < m; ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lit[i]) return false;
  }
  return true;
}

size_t write_cb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->early_done) return len;
  // A body past the ceiling ends the transfer (a body error for the caller).
  std::string& body = t->response.body;
  if (len > kMaxResponseBody - body.size()) return 0;
  if (len > body.capacity() - body.size()) {
    // Doubling, except that a buffer past a quarter of the ceiling grows to
    // the ceiling at once: one growth copy never holds nearly two ceilings.
    std::size_t want = std::max(body.capacity() * 2, body.size() + len);
    if (want > kMaxResponseBody / 2) want = kMaxResponseBody;
    body.reserve(want);
  }
  body.append(p, len);
  return len;
}

}  // namespace

namespace {

size_t header_cb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // After the final head, libcurl hands over a chunked body's trailer
  // lines: they are neither a new head nor headers of the response.
  if (t->early_done || t->head_done) return len;
  std::size_t l = len;
  while (l > 0 && (p[l - 1] == '\n' || p[l - 1] == '\r')) --l;
  if (ieq_prefix(p, l, "http/")) {
    // A new header block (1xx, or the final one).
    t->response.headers.clear();
    t->response.status = 0;
    const char* sp = static_cast<const char*>(std::memchr(p, ' ', l));
    if (sp != nullptr) {
      unsigned v = 0;
      int digits = 0;
      for (const char* q = sp + 1; q < p + l && *q >= '0' && *q <= '9' && digits < 3; ++q, ++digits)
        v = v * 10 + static_cast<unsigned>(*q - '0');
      t->response.status = static_cast<std::uint16_t>(v);
    }
    return len;
  }
  if (l == 0) {
    // End of a header block.
    std::uint16_t s = t->response.status;
    if (s >= 200) {
      t->head_done = true;
      if (!t->salvaging) IoLoop::get(t->lane).head_complete(t);
      if (t->request.status_first && s <= 299) {
        const std::optional<std::uint64_t> clen = content_length(t->response);
        IoLoop::get(t->lane).answer_early(t);
        bool empty_body = s == 204 || s == 304 || t->request.method == "HEAD";
        if (!empty_body && !(clen && *clen <= kDrainLimit)) {
          t->aborted_on_purpose = true;
          return 0;  // stop the transfer; its connection is closed
        }
      }
    }
    return len;
  }
  if (p[0] == ' ' || p[0] == '\t') {
    // Obsolete line folding: continue the previous value.
    if (!t->response.headers.empty()) {
      auto& v = t->response.headers.back().second;
      std::size_t b = 0;
      while (b < l && (p[b] == ' ' || p[b] == '\t')) ++b;
      v += ' ';
      v.append(p + b, l - b);
    }
    return len;
  }
  const char* colon = static_cast<const char*>(std::memchr(p, ':', l));
  if (colon == nullptr) return len;
  std::string name(p, static_cast<std::size_t>(colon - p));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const char* v = colon + 1;
  const char* e = p + l;
  while (v < e && (*v == ' ' || *v == '\t')) ++v;
  while (e > v && (e[-1] == ' ' || e[-1] == '\t')) --e;
  t->response.headers.emplace_back(std::move(name), std::string(v, e));
  return len;
}

}  // namespace

ClientCore::~ClientCore() {
  if (default_slist != nullptr) curl_slist_free_all(default_slist);
  const bool started = IoLoop::started();
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    Lane& l = lanes[i];
    if (l.share != nullptr && l.generation != rt::process_generation()) continue;  // see Lane
    if (started && l.used.load()) {
      IoLoop::get(i).release_client(l.share, std::move(l.idle_easy));
      continue;
    }
    for (CURL* e : l.idle_easy) curl_easy_cleanup(e);
    if (l.share != nullptr) curl_share_cleanup(l.share);
  }
}

bool IdleCount::reserve(const std::string& host) {
  std::lock_guard lock(mu);
  std::size_t& n = by_host[host];
  if (n >= limit) return false;
  ++n;
  return true;
}

void IdleCount::release(const std::string& host) {
  std::lock_guard lock(mu);
  auto it = by_host.find(host);
  if (it == by_host.end()) return;
  if (--it->second == 0) by_host.erase(it);
}

std::size_t ClientCore::pick_lane() const {
  const std::size_t n = IoLoop::count();
  std::size_t best = 0;
  std::size_t least = lanes[0].in_flight.load(std::memory_order_relaxed);
  // A lane with few transfers takes the next one: a few calls in flight
  // keep few I/O threads awake (each polls after its work).
  if (least < kLaneFew) return 0;
  for (std::size_t i = 1; i < n && least >= kLaneFew; ++i) {
    const std::size_t f = lanes[i].in_flight.load(std::memory_order_relaxed);
    if (f < least) {
      best = i;
      least = f;
    }
  }
  return best;
}

Transfer::~Transfer() {
  if (own_slist != nullptr) curl_slist_free_all(own_slist);
  if (core) core->lanes[lane].in_flight.fetch_sub(1, std::memory_order_relaxed);
}

void global_init() {
  static std::once_flag once;
  // libcurl allocates with mimalloc: a transfer's buffers are made on its
  // I/O thread and some are released elsewhere, which glibc's allocator
  // pays for with a lock. When libcurl was set up in this process before us,
  // it keeps the allocator it was given then. Sanitizer builds keep the C
  // library's malloc, which the sanitizer watches.
  std::call_once(once, [] {
#if VELMORA_MIMALLOC
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, &mi_malloc, &mi_free, &mi_realloc, &mi_strdup, &mi_calloc);
#else
    curl_global_init(CURL_GLOBAL_DEFAULT);
#endif
  });
}

bool use_http2() {
  static const bool v = [] {
    const curl_version_info_data* d = curl_version_info(CURLVERSION_NOW);
    return d->version_num >= 0x080000 && (d->features & CURL_VERSION_HTTP2) != 0;
  }();
  return v;
}


namespace {
// Three per eight CPUs the process may use (the runtime's worker count).
std::size_t io_thread_count() {
  return std::clamp<std::size_t>(rt::usable_cpus() * 3 / 8, 1, kMaxIoThreads);
}
}  // namespace

namespace {
std::mutex g_start_mu;  // held while the I/O threads are started

// In the child of a fork(): the parent's I/O threads do not exist here.
// Their loops (locks, multi handles, sockets) are left as they are, and the
// next transfer starts new ones.
void after_fork_in_child() {
  g_started.store(false, std::memory_order_relaxed);
  g_loops = {};
  g_count = 0;
  new (&g_start_mu) std::mutex();
}
[[maybe_unused]] const int g_at_fork = pthread_atfork(nullptr, nullptr, &after_fork_in_child);
}  // namespace

IoLoop& IoLoop::get(std::size_t lane) {
  if (!g_started.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_start_mu);
    if (!g_started.load(std::memory_order_relaxed)) {
      global_init();
      const std::size_t n = io_thread_count();
      for (std::size_t i = 0; i < n; ++i) g_loops[i] = new IoLoop(i);
      g_count = n;
      g_started.store(true, std::memory_order_release);
    }
  }
  return *g_loops[lane < g_count ? lane : 0];
}

std::size_t IoLoop::count() noexcept {
  static const std::size_t n = io_thread_count();
  return n;
}

bool IoLoop::started() noexcept { return g_started.load(); }

IoLoop::IoLoop(std::size_t lane) : lane_(lane) {
  if (!poller_.ok() || wake_.fd() < 0 || !poller_.set(wake_.fd(), Poller::kIn, false)) {
    throw std::system_error(errno, std::generic_category(), "I/O thread setup");
  }
  multi_ = curl_multi_init();
  // Keep every idle connection (per-client pools come from each client's
  // share handle); libcurl closes connections idle for too long itself.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 0L);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, use_http2() ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &IoLoop::socket_cb);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &IoLoop::timer_cb);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  rt::Runtime::get();  // completions go to the workers
  thread_ = std::thread([this] { run(); });
  thread_.detach();
}

void IoLoop::push(Cmd&& c) {
  {
    std::lock_guard lock(mu_);
    cmds_.push_back(std::move(c));
    has_cmds_.store(true, std::memory_order_release);
  }
  wake();
}

void IoLoop::wake() {
  // The I/O thread checks for commands after it announces its sleep, so
  // either it sees the new ones or this sees it asleep.
  if (sleeping_.load() && sleeping_.exchange(false)) wake_.signal();
}

namespace {
// Transfers submitted by the jobs a worker is running, handed to the I/O
// thread together once they are done.
struct PendingSubmits : rt::BatchHook {
  std::vector<Transfer*> list;
  std::size_t lane = 0;
  PendingSubmits() {
    run = [](rt::BatchHook* h) {
      auto* self = static_cast<PendingSubmits*>(h);
      IoLoop::get(self->lane).submit_all(self->list);
    };
  }
};
thread_local std::array<PendingSubmits, kMaxIoThreads> t_submits;
}  // namespace

void IoLoop::submit(Transfer* t) {
  if (!rt::Runtime::on_worker()) {
    Cmd c;
    c.kind = Cmd::Submit;
    c.t = t;
    push(std::move(c));
    return;
  }
  PendingSubmits& p = t_submits[lane_];
  p.lane = lane_;
  p.list.push_back(t);
  rt::Runtime::at_batch_end(&p);
}

void IoLoop::submit_all(std::vector<Transfer*>& list) {
  {
    std::lock_guard lock(mu_);
    for (Transfer* t : list) {
      Cmd c;
      c.kind = Cmd::Submit;
      c.t = t;
      cmds_.push_back(std::move(c));
    }
    has_cmds_.store(true, std::memory_order_release);
  }
  list.clear();
  wake();
}

bool IoLoop::run_if_awake(rt::Job* job, bool polling_only) {
  if (polling_only ? !polling_.load(std::memory_order_acquire) : sleeping_.load(std::memory_order_acquire))
    return false;
  // Should the thread go to sleep meanwhile, push() wakes it.
  Cmd c;
  c.kind = Cmd::Run;
  c.job = job;
  push(std::move(c));
  return true;
}

void IoLoop::cancel(std::uint64_t id) {
  Cmd c;
  c.kind = Cmd::Cancel;
  c.id = id;
  push(std::move(c));
}

void IoLoop::release_client(CURLSH* share, std::vector<CURL*> easies) {
  Cmd c;
  c.kind = Cmd::Release;
  c.share = share;
  c.easies = std::move(easies);
  push(std::move(c));
}

void IoLoop::answer(Transfer* t, Result<HttpResponse>&& r) {
  Waiter* w = t->waiter;
  if (w == nullptr) return;
  t->waiter = nullptr;
  w->result.emplace(std::move(r));
  if (!t->early_done && w->request_back != nullptr) *w->request_back = std::move(t->request);
  rt::Job* j = &w->job;
  j->next = nullptr;
  rt::Executor* ex = &rt::executor_of(w->job.op);
  const Result<HttpResponse>& got = *w->result;
  if (ex == static_cast<rt::Executor*>(&rt::Runtime::get()) &&
      (!got.ok() || got->body.size() <= kResumeHereLimit)) {
    if (here_tail_ != nullptr) {
      here_tail_->next = j;
    } else {
      here_head_ = j;
    }
    here_tail_ = j;
    return;
  }
  for (Batch& b : batches_) {
    if (b.executor == ex) {
      b.tail->next = j;
      b.tail = j;
      ++b.count;
      return;
    }
  }
  batches_.push_back(Batch{ex, j, j, 1});
}

void IoLoop::answer_early(Transfer* t) {
  HttpResponse r;
  r.status = t->response.status;
  r.headers = std::move(t->response.headers);
  t->response.headers.clear();
  t->early_done = true;
  answer(t, Result<HttpResponse>(std::move(r)));
}

void IoLoop::flush() {
  for (Batch& b : batches_) b.executor->post_batch(b.head, b.tail, b.count);
  batches_.clear();
  if (here_head_ != nullptr) {
    rt::Job* first = std::exchange(here_head_, nullptr);
    here_tail_ = nullptr;
    // Outside every libcurl call: what these operations submit is started
    // at the next turn of the loop.
    rt::Runtime::run_here(first);
  }
}

namespace {

// One connection pool (with DNS and TLS session caches) of one client on
// one I/O thread; nullptr when libcurl cannot make it.
CURLSH* new_share() {
  CURLSH* sh = curl_share_init();
  if (sh == nullptr) return nullptr;
  if (curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    curl_share_cleanup(sh);
    return nullptr;
  }
  return sh;
}

CURL* new_easy(ClientCore& core, CURLSH* share) {
  CURL* e = curl_easy_init();
  if (e == nullptr) return nullptr;
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   use_http2() ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                               : static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (use_http2()) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An https:// proxy is verified with the same trust as the server.
  if (!core.cainfo.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, core.cainfo.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, core.cainfo.c_str());
  }
  if (!core.capath.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, core.capath.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, core.capath.c_str());
  }
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  return e;
}

const std::string& pick_proxy(const ProxySettings& p, const std::string& url) {
  bool https = url.size() >= 6 && ieq_prefix(url.data(), url.size(), "https:");
  const std::string& own = https ? p.https : p.http;
  return own.empty() ? p.all : own;
}

}  // namespace

void IoLoop::start(Transfer* t) {
  if (t->waiter != nullptr && t->waiter->cancel_requested.load(std::memory_order_acquire)) {
    answer(t, SdkError::http(HttpFailure::unsent("error sending request", t->request.url, HttpKind::Other)));
    delete t;
    return;
  }
  t->started_ms = now_ms();
  if (t->core->idle_count) t->host = origin_of(t->request.url);
  launch(t);
}

void IoLoop::launch(Transfer* t) {
  ClientCore& core = *t->core;
  ClientCore::Lane& lane = core.lanes[lane_];
  CURL* e = nullptr;
  if (lane.share != nullptr && lane.generation != rt::process_generation()) {
    // Made before a fork(): the parent's pool and handles, left alone.
    lane.share = nullptr;
    lane.idle_easy.clear();
  }
  if (lane.share == nullptr) {
    lane.share = new_share();
    lane.generation = rt::process_generation();
  }
  if (!lane.idle_easy.empty()) {
    e = lane.idle_easy.back();
    lane.idle_easy.pop_back();
  } else if (lane.share != nullptr) {
    e = new_easy(core, lane.share);
    if (e != nullptr) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &IoLoop::open_cb);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
      curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &IoLoop::close_cb);
      curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
      curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &IoLoop::prereq_cb);
    }
  }
  if (e == nullptr) {
    answer(t, SdkError::http(HttpFailure::unsent("builder error", t->request.url, HttpKind::Other)));
    delete t;
    return;
  }
  t->easy = e;
  const HttpRequest& rq = t->request;
  long timeout_ms = t->timeout_ms;
  if (t->restarted && timeout_ms > 0) {
    // The time already spent counts against the limit.
    const std::int64_t left = timeout_ms - (now_ms() - t->started_ms);
    timeout_ms = left > 0 ? static_cast<long>(left) : 1;
  }
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
  curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, rq.fresh_connection || t->restarted ? 1L : 0L);
  // Every connection is closed after its transfer unless the final head of
  // the response arrived whole and the client keeps idle connections
  // (head_complete): a response cut inside its head leaves a connection
  // that libcurl would otherwise pool as if it were clean.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->own_slist != nullptr ? t->own_slist : core.default_slist);
  curl_easy_setopt(e, CURLOPT_PROXY, pick_proxy(core.proxy, rq.url).c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, core.proxy.no_proxy.c_str());

  // Method and body. HTTPGET resets whatever the previous use set.
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  const std::string& m = rq.method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (rq.body || m == "POST" || m == "PUT" || m == "PATCH") {
    static const char kEmpty[] = "";
    const char* data = rq.body ? rq.body->data() : kEmpty;
    curl_off_t size = rq.body ? static_cast<curl_off_t>(rq.body->size()) : 0;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  CURLMcode mc = curl_multi_add_handle(multi_, e);
  if (mc != CURLM_OK) {
    recycle(lane, e);
    answer(t, SdkError::http(HttpFailure::unsent("error sending request", t->request.url, HttpKind::Other)));
    delete t;
    return;
  }
  live_.emplace(t->id, t);
}

void IoLoop::head_complete(Transfer* t) {
  ClientCore& core = *t->core;
  if (t->request.fresh_connection || core.forbid_reuse) return;
  if (core.idle_count) {
    if (!core.idle_count->reserve(t->host)) return;  // enough idle ones
    t->keep_counted = true;
  }
  curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 0L);
}

void IoLoop::settle_keep(Transfer* t) {
  if (!t->keep_counted) return;
  t->keep_counted = false;
  ClientCore& core = *t->core;
  if (t->sock != CURL_SOCKET_BAD) {
    Sock& k = sock(t->sock);
    // Still open (the same opening of that number) and not counted yet: the
    // pool holds it now.
    if (k.owned && k.gen == t->sock_gen && !k.idle) {
      k.idle = core.idle_count;
      k.idle_host = t->host;
      return;
    }
  }
  core.idle_count->release(t->host);
}

void IoLoop::finish(Transfer* t, CURLcode code, bool cancelled) {
  curl_multi_remove_handle(multi_, t->easy);
  live_.erase(t->id);
  settle_keep(t);
  if (code != CURLE_OK && !t->salvaged.empty()) read_salvaged(t);
  if (t->restart && !cancelled && t->waiter != nullptr) {
    // Nothing was written on the unclean connection (libcurl closed it):
    // the same request goes out once more, on a new connection.
    recycle(t->core->lanes[lane_], t->easy);
    t->easy = nullptr;
    t->restart = false;
    t->restarted = true;
    t->attempts = 0;
    t->sock = CURL_SOCKET_BAD;
    t->response = HttpResponse{};
    t->head_done = false;
    launch(t);
    return;
  }
  if (t->waiter != nullptr) {
    if (cancelled) {
      answer(t, SdkError::http(HttpFailure{"error sending request", t->request.url, true,
                                           HttpKind::Other}));
    } else if (!t->head_done) {
      // The final head never reached its blank line: whatever libcurl says
      // (it ends a response cut inside its head as a complete one with an
      // empty body), there is no response.
      HttpFailure f{"error sending request", t->request.url, true,
                    code == CURLE_OK ? HttpKind::Other : classify(code)};
      f.never_sent = code != CURLE_OK && wrote_nothing(t->easy);
      answer(t, SdkError::http(std::move(f)));
    } else if (code == CURLE_OK || t->aborted_on_purpose || complete_by_framing(*t)) {
      answer(t, Result<HttpResponse>(std::move(t->response)));
    } else {
      HttpResponse r = std::move(t->response);
      r.body_error = HttpFailure{"error decoding response body", std::string(), false,
                                 code == CURLE_OPERATION_TIMEDOUT ? HttpKind::Timeout
                                                                  : HttpKind::Other};
      answer(t, Result<HttpResponse>(std::move(r)));
    }
  }
  recycle(t->core->lanes[lane_], t->easy);
  t->easy = nullptr;
  delete t;
}

void IoLoop::salvage(Transfer* t, curl_socket_t s) {
  // libcurl stops at the first failed write, and closes the connection,
  // without reading what arrived meanwhile: a server that refuses a request
  // before reading all of it answers, closes, and the write that follows
  // fails while the whole answer sits in the kernel. Only plain HTTP bytes
  // can be read here (TLS records belong to the TLS session).
  if (t->sock != s || t->early_done || t->restart) return;
  if (t->request.url.compare(0, 7, "http://") != 0) return;
  if (t->head_done && complete_by_framing(*t)) return;
  constexpr std::size_t kSalvageLimit = std::size_t{8} << 20;
  char buf[16384];
  while (t->salvaged.size() < kSalvageLimit) {
    const ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;  // read all there is (a reset ends it too)
    t->salvaged.append(buf, static_cast<std::size_t>(n));
  }
}

void IoLoop::read_salvaged(Transfer* t) {
  std::string_view rest = t->salvaged;
  t->salvaging = true;
  while (!t->head_done && !t->early_done) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // the head is still cut
    std::string line(rest.substr(0, nl + 1));
    rest.remove_prefix(nl + 1);
    if (header_cb(line.data(), 1, line.size(), t) != line.size()) break;
  }
  t->salvaging = false;
  if (t->head_done && !t->early_done && t->response.header("transfer-encoding") == nullptr) {
    // The body as far as its length says; past it nothing belongs to it.
    std::size_t take = rest.size();
    if (const std::optional<std::uint64_t> n = content_length(t->response)) {
      const std::uint64_t have = t->response.body.size();
      take = *n > have ? static_cast<std::size_t>(std::min<std::uint64_t>(*n - have, rest.size())) : 0;
    }
    if (take > 0) write_cb(const_cast<char*>(rest.data()), 1, take, t);
  }
  t->salvaged.clear();
}

void IoLoop::recycle(ClientCore::Lane& lane, CURL* e) {
  // A handle that carried a transfer is reused only where libcurl clears
  // all of its state (the next request sets every option it uses again).
  if (!loaded_curl_quirks().fresh_easy_per_transfer && lane.idle_easy.size() < kMaxIdleEasy) {
    lane.idle_easy.push_back(e);
  } else {
    curl_easy_cleanup(e);
  }
}

int IoLoop::prereq_cb(void* userp, char* peer_ip, char*, int peer_port, int local_port) {
  auto* t = static_cast<Transfer*>(userp);
  // libcurl silently writes a request again on a new connection when the
  // pooled one it was written on died before any byte of an answer came.
  // The server may have read and carried out the first one: a request whose
  // repetition can change what it does goes out once, and the call fails.
  if (++t->attempts > max_attempts(t->request.method)) return CURL_PREREQFUNC_ABORT;
  long opened = 0;
  curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &opened);
  if (opened == 0 && !t->restarted) {
    // A pooled connection. libcurl checked it before it took it, but bytes
    // may have arrived since (or before: libcurl 7.88 reuses a connection
    // with unread input), and they would be read as this request's answer.
    IoLoop& loop = IoLoop::get(t->lane);
    const curl_socket_t s = loop.find_connection(peer_ip, peer_port, local_port);
    if (s != CURL_SOCKET_BAD && unclean(s)) {
      t->restart = true;  // the abort closes that connection
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

bool IoLoop::unclean(curl_socket_t s) {
  char c;
  const ssize_t n = recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;  // input nobody asked for, or closed by the peer
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

namespace {

std::uint16_t port_of(const sockaddr* a) {
  if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
  if (a->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
  return 0;
}

// Whether the peer of `s` has the address `ip` (as text, as libcurl shows it).
bool peer_is(curl_socket_t s, const char* ip) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = a.ss_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr);
  if (inet_ntop(a.ss_family, raw, text, sizeof text) == nullptr) return false;
  return std::strcmp(text, ip) == 0;
}

}  // namespace

void IoLoop::index_port(curl_socket_t s, Sock& k) {
  if (k.local_port != 0 || !k.owned) return;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  k.local_port = port_of(reinterpret_cast<const sockaddr*>(&a));
  if (k.local_port != 0) by_port_.emplace(k.local_port, s);
}

void IoLoop::unindex_port(curl_socket_t s, Sock& k) {
  if (k.local_port == 0) return;
  auto [b, e] = by_port_.equal_range(k.local_port);
  for (auto it = b; it != e; ++it) {
    if (it->second == s) {
      by_port_.erase(it);
      break;
    }
  }
  k.local_port = 0;
}

curl_socket_t IoLoop::find_connection(const char* peer_ip, int peer_port, int local_port) {
  if (local_port <= 0 || local_port > 65535) return CURL_SOCKET_BAD;
  const auto port = static_cast<std::uint16_t>(local_port);
  if (by_port_.find(port) == by_port_.end()) {
    // A connection whose whole exchange ran without a wait was never shown
    // to the socket callback: look up the ports not known yet.
    for (std::size_t fd = 0; fd < socks_.size(); ++fd) {
      Sock& k = socks_[fd];
      if (k.owned && k.local_port == 0) index_port(static_cast<curl_socket_t>(fd), k);
    }
  }
  curl_socket_t found = CURL_SOCKET_BAD;
  int matches = 0;
  auto [b, e] = by_port_.equal_range(port);
  for (auto it = b; it != e; ++it) {
    const Sock& k = sock(it->second);
    if (!k.owned || k.peer_port != peer_port) continue;
    found = it->second;
    ++matches;
  }
  if (matches <= 1) return found;
  // One local port towards several peers on that port: tell them by address.
  for (auto it = b; it != e; ++it) {
    const Sock& k = sock(it->second);
    if (k.owned && k.peer_port == peer_port && peer_is(it->second, peer_ip)) return it->second;
  }
  return CURL_SOCKET_BAD;
}

// ---- descriptors

IoLoop::Sock& IoLoop::sock(curl_socket_t s) {
  const auto i = static_cast<std::size_t>(s);
  if (i >= socks_.size()) socks_.resize(std::max<std::size_t>(i + 1, socks_.size() * 2));
  return socks_[i];
}

void IoLoop::poller_set(curl_socket_t s, Sock& k, std::uint32_t events) {
  if (k.registered == events) return;
  if (events == 0) {
    poller_.remove(s);  // harmless if already closed
    k.registered = 0;
    return;
  }
  // Our record may be out of date (a descriptor closed behind our back, or
  // one still in the set): the poller then tries the other operation.
  k.registered = poller_.set(s, events, k.registered != 0) ? events : 0;
}

void IoLoop::watch(curl_socket_t s, int what) {
  if (s < 0) return;
  Sock& k = sock(s);
  if (what == CURL_POLL_REMOVE) {
    k.wanted = 0;
    // A connection of ours goes back to the pool still registered: the next
    // request on it needs the same events. Anything else leaves the set now.
    if (!k.owned) poller_set(s, k, 0);
    return;
  }
  std::uint32_t events = 0;
  if ((what & CURL_POLL_IN) != 0) events |= Poller::kIn;
  if ((what & CURL_POLL_OUT) != 0) events |= Poller::kOut;
  k.wanted = events;
  // Always told to the kernel (modify, else add): a record can outlive its
  // descriptor (libcurl 7.88 closes the socket of a transfer removed while
  // still connecting without our close callback), and a later descriptor of
  // that number must be watched all the same.
  k.registered = poller_.set(s, events, true) ? events : 0;
  if (k.owned) index_port(s, k);
}

void IoLoop::on_event(curl_socket_t s, std::uint32_t events) {
  Sock& k = sock(s);
  if (k.wanted == 0) {
    // An idle pooled connection became readable (closed by the server) or
    // writable: stop watching it; libcurl checks it before reusing it.
    poller_set(s, k, 0);
    return;
  }
  int mask = 0;
  if ((events & (Poller::kIn | Poller::kHup)) != 0) mask |= CURL_CSELECT_IN;
  if ((events & Poller::kOut) != 0) mask |= CURL_CSELECT_OUT;
  if ((events & Poller::kErr) != 0) mask |= CURL_CSELECT_ERR;
  int running = 0;
  curl_multi_socket_action(multi_, s, mask, &running);
}

int IoLoop::socket_cb(CURL* e, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<IoLoop*>(userp);
  if (what != CURL_POLL_REMOVE && s >= 0) {
    Sock& k = self->sock(s);
    // A pooled connection taken by a request is no longer idle.
    if (k.idle) {
      k.idle->release(k.idle_host);
      k.idle.reset();
    }
    Transfer* t = nullptr;
    if (e != nullptr) curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    if (t != nullptr) {
      t->sock = s;
      t->sock_gen = k.gen;
      k.transfer = t->id;
    }
  }
  self->watch(s, what);
  return 0;
}

int IoLoop::timer_cb(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<IoLoop*>(userp);
  if (timeout_ms < 0) {
    self->timer_armed_ = false;
  } else {
    self->timer_armed_ = true;
    self->timer_due_ms_ = now_ms() + timeout_ms;
  }
  return 0;
}

curl_socket_t IoLoop::open_cb(void* userp, curlsocktype, curl_sockaddr* addr) {
#ifdef SOCK_CLOEXEC
  curl_socket_t s = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
#else
  curl_socket_t s = socket(addr->family, addr->socktype, addr->protocol);
  if (s >= 0) fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
  if (s < 0) return CURL_SOCKET_BAD;
  // A new descriptor is watched by no poller, whatever its number held before
  // (a record left by a socket closed without our close callback goes).
  auto* self = static_cast<IoLoop*>(userp);
  Sock& k = self->sock(s);
  self->forget(s, k);
  k.owned = true;
  k.gen = ++self->sock_gen_;
  k.peer_port = port_of(&addr->addr);
  return s;
}

int IoLoop::close_cb(void* userp, curl_socket_t s) {
  // Closing drops the descriptor from an epoll set; poll() must be told.
  if (s >= 0) {
    auto* self = static_cast<IoLoop*>(userp);
    Sock& k = self->sock(s);
    if (k.transfer != 0) {
      auto it = self->live_.find(k.transfer);
      if (it != self->live_.end()) self->salvage(it->second, s);
    }
    self->forget(s, k);
    self->poller_.closing(s);
  }
  return close(s);
}

void IoLoop::forget(curl_socket_t s, Sock& k) {
  if (k.idle) k.idle->release(k.idle_host);  // an idle connection goes
  unindex_port(s, k);
  k = Sock{};
}

// ---- the loop

bool IoLoop::run_commands() {
  {
    std::lock_guard lock(mu_);
    work_.swap(cmds_);
    has_cmds_.store(false, std::memory_order_relaxed);
  }
  const bool any = !work_.empty();
  rt::Job* run_first = nullptr;
  rt::Job* run_last = nullptr;
  for (Cmd& c : work_) {
    switch (c.kind) {
      case Cmd::Run:
        c.job->next = nullptr;
        (run_last != nullptr ? run_last->next : run_first) = c.job;
        run_last = c.job;
        break;
      case Cmd::Submit:
        start(c.t);
        break;
      case Cmd::Cancel: {
        auto it = live_.find(c.id);
        if (it != live_.end()) finish(it->second, CURLE_OK, true);
        break;
      }
      case Cmd::Release:
        for (CURL* e : c.easies) curl_easy_cleanup(e);
        if (c.share != nullptr) curl_share_cleanup(c.share);
        break;
    }
  }
  work_.clear();
  // Outside every libcurl call, as a worker would run them.
  if (run_first != nullptr) rt::Runtime::run_here(run_first);
  return any;
}

int IoLoop::poll_briefly(Poller::Event* events, int max_events) {
  const auto until = std::chrono::steady_clock::now() + kPollBeforeSleep;
  polling_.store(true, std::memory_order_release);
  int n = -1;
  do {
    if (has_cmds_.load(std::memory_order_acquire)) {
      n = 0;
      break;
    }
    n = poller_.wait(events, max_events, 0);
    if (n != 0) {
      n = n < 0 ? 0 : n;
      break;
    }
    n = -1;
    // A pause between two looks: each look is a system call.
    for (int i = 0; i < kPollPause && !has_cmds_.load(std::memory_order_relaxed); ++i) rt::cpu_relax();
  } while (std::chrono::steady_clock::now() < until);
  polling_.store(false, std::memory_order_release);
  return n;
}


void IoLoop::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    if (t != nullptr) finish(t, msg->data.result, false);
  }
}

void IoLoop::run() {
#ifdef __linux__
  pthread_setname_np(pthread_self(), "velmora-io");
#endif
  Poller::Event events[kMaxEvents];
  bool active = false;
  for (;;) {
    active = run_commands() || active;
    // New transfers are started by libcurl's timer (it expires at once).
    if (timer_armed_ && timer_due_ms_ <= now_ms()) {
      timer_armed_ = false;
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    collect_done();
    flush();

    int wait = kPollCapMs;
    if (timer_armed_) {
      const std::int64_t left = timer_due_ms_ - now_ms();
      wait = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, kPollCapMs));
    }
    int n = wait != 0 && active ? poll_briefly(events, kMaxEvents) : -1;
    if (n < 0) {
      sleeping_.store(true);
      {
        std::lock_guard lock(mu_);
        if (!cmds_.empty()) wait = 0;
      }
      n = poller_.wait(events, kMaxEvents, wait);
      sleeping_.store(false);
      if (n == 0 && wait == kPollCapMs) {
        // The cap expired: let libcurl look at its transfers once, in case a
        // readiness was missed.
        int running = 0;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
    }
    active = n > 0;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].fd;
      if (fd == wake_.fd()) {
        wake_.drain();
        continue;
      }
      on_event(fd, events[i].events);
    }
    // Transfers finished by these actions are answered at the top of the
    // loop, together with the commands that arrived meanwhile.
  }
}

}  // namespace velmora::http::detail
