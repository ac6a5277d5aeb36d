#include "core/http/io.hpp"
#include "core/http/curl_quirks.hpp"
#include "core/http/head.hpp"
#include "core/http/request_head.hpp"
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
#include <sys/stat.h>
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

// libcurl's cap on the connections its pools keep: none a process reaches.
constexpr long kNoConnectionCap = 1L << 24;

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
    case CURLE_PROXY:  // a SOCKS proxy's refusal or broken handshake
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

// Whether the connection of a transfer speaks HTTP/2 (as libcurl negotiated
// it).
bool speaks_http2(CURL* e) {
  long v = 0;
  return e != nullptr && curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &v) == CURLE_OK && v == CURL_HTTP_VERSION_2_0;
}

// A response whose head arrived and whose body is whole by its own framing
// (see framing.hpp): the server's whole answer, whatever libcurl reports
// (it ends some cut answers as complete) and whatever went wrong with the
// request's sending afterwards (a server may answer a request it refuses
// before reading all of it, then close). `clean_close`: libcurl ended the
// transfer cleanly (the connection's FIN, or an HTTP/2 stream's end), which
// ends an answer framed by neither a length nor chunks; over TLS an HTTP/1
// connection's end is the peer's only with its close_notify (tls_close.hpp),
// which libcurl before 8.14.1 does not ask for.
bool whole_by_framing(const Transfer& t, bool clean_close) {
  switch (t.framing.kind) {
    case BodyFraming::Kind::None:
      return true;
    case BodyFraming::Kind::Chunked:
      return t.chunks.done();
    case BodyFraming::Kind::Length:
      return t.response.body.size() == t.framing.length;
    case BodyFraming::Kind::Close:
      return clean_close && (t.plain_bytes || t.version_seen == 2 ||
                             (t.tls != nullptr && t.tls->seen.load(std::memory_order_relaxed)));
  }
  return false;
}

// Each TLS connection libcurl sets up gets its close record; the last one
// made for a transfer's new connection is the innermost (an HTTPS proxy's
// comes first, the server's inside its tunnel next).
CURLcode ssl_ctx_cb(CURL* e, void* ssl_ctx, void*) {
  Transfer* t = nullptr;
  curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
  if (t != nullptr) t->tls_made = watch_tls_close(ssl_ctx);
  return CURLE_OK;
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

// Adds body bytes to the response: false past the ceiling.
bool add_body(void* ud, const char* p, std::size_t len) {
  std::string& body = static_cast<Transfer*>(ud)->response.body;
  if (len > kMaxResponseBody - body.size()) return false;
  if (len > body.capacity() - body.size()) {
    // Doubling, except that a buffer past a quarter of the ceiling grows to
    // the ceiling at once: one growth copy never holds nearly two ceilings.
    std::size_t want = std::max(body.capacity() * 2, body.size() + len);
    if (want > kMaxResponseBody / 2) want = kMaxResponseBody;
    body.reserve(want);
  }
  body.append(p, len);
  return true;
}

size_t write_cb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (!t->from_kernel) t->conn.delivered += len;
  // Its head was found malformed after it ended (bytes libcurl dropped).
  if (t->malformed) return 0;
  if (t->early_done) {
    if (!t->stop_at_body) return len;
    // Answered at the head once the head was judged: the body is not read.
    t->aborted_on_purpose = true;
    return 0;
  }
  // A body past the ceiling ends the transfer (a body error for the caller),
  // and so does one that is no chunked coding; after a chunked body's end
  // nothing belongs to it.
  if (t->framing.kind == BodyFraming::Kind::Chunked) {
    const ChunkedBody::Status s = t->chunks.feed(std::string_view(p, len), &add_body, t);
    return s == ChunkedBody::Status::Bad || s == ChunkedBody::Status::Refused ? 0 : len;
  }
  return add_body(t, p, len) ? len : 0;
}

}  // namespace

namespace {

size_t header_cb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (!t->from_kernel) t->conn.delivered += len;
  // After the final head, libcurl hands over a chunked body's trailer
  // lines: they are neither a new head nor headers of the response.
  if (t->early_done || t->head_done) return len;
  // A line that breaks the rules makes the head no answer: the transfer
  // stops here, and its connection (never cleared for reuse) is closed.
  const auto refuse = [t] {
    t->malformed = true;
    return size_t{0};
  };
  if (t->malformed) return 0;  // bytes libcurl dropped made it so
  if (t->drops == Transfer::DropCheck::Head && !t->from_kernel) t->seen += len;
  const std::optional<std::string_view> line = head_line(std::string_view(p, len));
  if (!line) return refuse();
  if (t->status_due) {
    // A new head (1xx, or the final one) starts with its status line.
    const std::uint16_t s = status_of(*line, t->h2 && !t->from_kernel && speaks_http2(t->easy));
    // 101 is a switch of protocols, which no request of ours asks for.
    if (s == 0 || s == 101) return refuse();
    if (t->version_seen == 0) t->version_seen = (*line)[5] == '2' ? 2 : 1;
    t->http10 = (*line)[5] == '1' && (*line)[7] == '0';
    t->response.headers.clear();
    t->response.status = s;
    t->status_due = false;
    return len;
  }
  if (line->empty()) {
    // End of a header block.
    const std::uint16_t s = t->response.status;
    if (s < 200) {
      // An interim (1xx) head: the next line starts another.
      t->response.status = 0;
      t->response.headers.clear();
      t->status_due = true;
      return len;
    }
    // A framing that cannot be trusted leaves no reading of the body.
    const BodyFraming framing = body_framing(s, t->request.method, t->response.headers);
    if (framing.invalid) return refuse();
    t->framing = framing;
    t->chunks = ChunkedBody{};
    const bool no_body = framing.kind == BodyFraming::Kind::None;
    const bool sized = framing.kind == BodyFraming::Kind::Length;
    t->head_done = true;
    IoLoop& loop = IoLoop::get(t->lane);
    const bool early = t->request.status_first && s <= 299;
    // Answered at the head, a body is read only when it is small enough to
    // drain; a larger or unknown one stops the transfer (and its connection
    // is closed).
    const bool stop = early && !no_body && !(sized && framing.length <= kDrainLimit);
    if (t->drops == Transfer::DropCheck::Head && !t->from_kernel) {
      switch (loop.judge_head(t, no_body || (sized && framing.length == 0))) {
        case IoLoop::HeadJudgement::Judged:
          break;
        case IoLoop::HeadJudgement::Refused:
          return refuse();
        case IoLoop::HeadJudgement::Pending:
          // Kept, answered or refused once the count is in (judge_drops).
          t->early_due = early;
          t->stop_at_body = stop;
          return len;
      }
    }
    if (!t->from_kernel) loop.head_complete(t);
    if (early) {
      loop.answer_early(t);
      if (stop) {
        t->aborted_on_purpose = true;
        return 0;
      }
    }
    return len;
  }
  if (line->front() == ' ' || line->front() == '\t') {
    // Obsolete line folding: continue the previous value. A head whose first
    // field line is folded has no value to continue: it is malformed
    // (libcurl refuses it before 8.3.0 and passes it on from then).
    if (t->response.headers.empty()) return refuse();
    // Nor is one that continues a framing field: libcurl before 8.18 reads
    // such a field without what the fold adds, and would frame the body
    // otherwise than the transport (waiting, say, for a close that a
    // chunked answer never sends).
    const std::string& name = t->response.headers.back().first;
    if (name == "transfer-encoding" || name == "content-length") return refuse();
    std::string_view more = *line;
    while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
    auto& v = t->response.headers.back().second;
    v += ' ';
    v.append(more);
    return len;
  }
  auto field = field_of(*line);
  if (!field) return refuse();
  t->response.headers.emplace_back(std::move(field->first), std::string(field->second));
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

std::size_t ClientCore::pick_lane(const std::string& host) const {
  const std::size_t n = IoLoop::count();
  std::optional<std::size_t> held;
  if (idle_count) {
    held = idle_count->holder(host);
    // The holder takes the call while it has few in flight: calls made a few
    // at a time find the kept connections, and many in flight still spread.
    if (held && *held < n && lanes[*held].in_flight.load(std::memory_order_relaxed) < kLaneFew) return *held;
  }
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
  if (held && *held < n && lanes[*held].in_flight.load(std::memory_order_relaxed) <= least) return *held;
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
  // share handle; the idle limit per host is ours); libcurl closes
  // connections idle for too long itself. The cap is a number no process
  // reaches: 0 meant "no cap" before libcurl 8.5 and means "four per
  // transfer in flight" from it on, which closes kept connections as a
  // burst ends.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kNoConnectionCap);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, use_http2() ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &IoLoop::socket_cb);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &IoLoop::timer_cb);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  rt::Runtime::get();  // completions go to the workers
  thread_ = std::thread([this] { run(); });
#ifdef __linux__
  // Named before it is handed out, whenever it first runs.
  pthread_setname_np(thread_.native_handle(), "velmora-io");
#endif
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
  // A chunked body reaches write_cb as it came, and is decoded there: the
  // transport sees its end itself (framing.hpp).
  curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (tls_close_watchable()) curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_cb);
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

}  // namespace

void IoLoop::start(Transfer* t) {
  if (t->waiter != nullptr && t->waiter->cancel_requested.load(std::memory_order_acquire)) {
    answer(t, SdkError::http(HttpFailure::unsent("error sending request", t->request.url, HttpKind::Other)));
    delete t;
    return;
  }
  t->started_ms = now_ms();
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
  if (t->conn.restarted && timeout_ms > 0) {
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
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, rq.fresh_connection || t->conn.restarted ? 1L : 0L);
  // Every connection is closed after its transfer unless the final head of
  // the response arrived whole and the client keeps idle connections
  // (head_complete): a response cut inside its head leaves a connection
  // that libcurl would otherwise pool as if it were clean.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->own_slist != nullptr ? t->own_slist : core.default_slist);
  // HTTP/2 only where TLS negotiates it. A new transfer never waits for a
  // connection whose version is not known yet (libcurl's PIPEWAIT): with
  // libcurl 8 a burst would queue behind the first connection to the host,
  // and on HTTP/1.1 (a plain http:// URL, or a server that offers no HTTP/2)
  // calls then wait for each other's answers. A burst to an HTTP/2 server
  // opens a connection per call; later calls share them.
  const bool h2 = use_http2() && ieq_prefix(rq.url.data(), rq.url.size(), "https:");
  t->h2 = h2;
  const RequestRoute route = request_route(core.proxy, rq.url);
  t->proxied = *route.proxy != '\0';
  t->handshake = t->proxied && proxy_kind(route.proxy) != ProxyKind::Http;
  t->plain_bytes = ieq_prefix(rq.url.data(), rq.url.size(), "http:") &&
                   !ieq_prefix(route.proxy, std::strlen(route.proxy), "https:");
  t->seen = 0;
  t->seen_all = false;
  t->early_due = false;
  t->stop_at_body = false;
  t->drops = Transfer::DropCheck::Off;
  if (const CurlQuirks& q = loaded_curl_quirks(); q.drops_after_nul_line && q.drops_counted) {
    // A libcurl that may drop bytes of a head: over plain HTTP they are
    // counted (over TLS nothing outside libcurl sees them).
    if (t->plain_bytes) t->drops = Transfer::DropCheck::Head;
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &IoLoop::debug_cb);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, t);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  }
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   h2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 0L);
  curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, route.target.empty() ? nullptr : route.target.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, route.proxy);
  curl_easy_setopt(e, CURLOPT_NOPROXY, route.no_proxy);
  if (const CurlQuirks& q = loaded_curl_quirks();
      q.bodiless_head_cut || q.connect_head_cut || q.bodiless_tls_retry_cut) {
    // A head longer than the upload buffer may be written in part and never
    // finished, or its write retried cut short (curl_quirks.hpp); the
    // default for any other, since a handle keeps the size for its next
    // transfer.
    const std::size_t buffer = upload_buffer_for(q, rq, core.options.default_headers, core.proxy);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(buffer != 0 ? buffer : kUploadBufferDefault));
  }
  t->connect_followed = false;
  t->connect_unsent = false;
  if (const CurlQuirks& q = loaded_curl_quirks(); q.connect_watched_for_reading) {
    // A transfer that may make a tunnel is followed to its end: a CONNECT
    // goes out only where no pooled tunnel is taken, and again where the
    // connection libcurl took died under the request. Never a transfer whose
    // drops are counted: that is plain HTTP, and a CONNECT tunnels only
    // https://.
    t->connect_followed = connect_head_size(rq.url, route) > 0;
    if (t->connect_followed) {
      curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &IoLoop::debug_cb);
      curl_easy_setopt(e, CURLOPT_DEBUGDATA, t);
    }
    if (t->drops == Transfer::DropCheck::Off) curl_easy_setopt(e, CURLOPT_VERBOSE, t->connect_followed ? 1L : 0L);
  }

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
  // RFC 9112 §6.1: both framings in one answer are an error (a sign of
  // request smuggling or response splitting); what follows it on the
  // connection cannot be trusted.
  if (t->response.header("transfer-encoding") != nullptr && t->response.header("content-length") != nullptr) return;
  // Nor is an HTTP/1.0 answer that names a transfer coding, which that
  // version does not have: its framing is faulty, whatever it says.
  if (t->http10 && t->response.header("transfer-encoding") != nullptr) return;
  if (!ConnGuard::may_keep(t->conn, core.idle_count.get(), t->host, lane_)) return;
  curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 0L);
}

void IoLoop::finish(Transfer* t, CURLcode code, bool cancelled) {
  curl_multi_remove_handle(multi_, t->easy);
  // A head whose count waited for a body that never came, on a connection
  // still open (a closed one was judged as it closed).
  if (t->drops == Transfer::DropCheck::AtData || t->drops == Transfer::DropCheck::AtEnd) judge_drops(t, true);
  // Every byte of the answer counted: the connection's next request starts
  // from there.
  if (t->seen_all && !cancelled && code == CURLE_OK && !t->aborted_on_purpose && t->conn.taken_base) {
    guard_.counted_to(t->conn, *t->conn.taken_base + t->seen);
  }
  live_.erase(t->id);
  guard_.settle(t->conn, t->core->idle_count, t->host, lane_);
  // Only a failed write of the request leaves an answer unread that the
  // kernel's bytes may finish (a reply libcurl refused is never read again).
  bool rest_ok = true;
  if (code == CURLE_SEND_ERROR && !t->conn.kernel_rest && t->conn.queued_at_write && t->conn.delivered == 0) {
    // libcurl read the connection as it closed it (drains_at_close): the
    // answer is what the kernel held at the write, none of it handed over,
    // with nothing to follow.
    t->conn.kernel_rest = std::move(t->conn.queued_at_write);
  }
  if (code == CURLE_SEND_ERROR && t->conn.kernel_rest && !t->early_done && !t->malformed) {
    rest_ok = read_kernel_rest(t);
  }
  t->conn.kernel_rest.reset();
  t->conn.queued_at_write.reset();
  if (t->conn.restart && !cancelled && t->waiter != nullptr) {
    // Nothing was written on the unclean connection (libcurl closed it):
    // the same request goes out once more, on a new connection.
    recycle(t->core->lanes[lane_], t->easy);
    t->easy = nullptr;
    t->conn.restart = false;
    t->conn.restarted = true;
    t->sock = CURL_SOCKET_BAD;
    t->response = HttpResponse{};
    t->head_done = false;
    t->framing = BodyFraming{};
    t->chunks = ChunkedBody{};
    t->status_due = true;
    t->malformed = false;
    launch(t);
    return;
  }
  if (t->waiter != nullptr) {
    // From its first write on, the request may have reached the server: a
    // failure after it is never one that "could not connect", whatever
    // libcurl tried next (a fresh connection for a re-send, refused).
    const bool written = t->conn.writes > 0;
    if (cancelled) {
      answer(t, SdkError::http(HttpFailure{"error sending request", t->request.url, true,
                                           HttpKind::Other}));
    } else if (!t->head_done || t->malformed || !rest_ok) {
      // The final head never reached its blank line (whatever libcurl says:
      // it ends a response cut inside its head as a complete one with an
      // empty body), or it broke HTTP/1.1's rules: there is no response.
      HttpKind kind = code == CURLE_OK ? HttpKind::Other : classify(code);
      if (written && kind == HttpKind::Connect) kind = HttpKind::Other;
      // A proxy that refused or broke off the tunnel before the request was
      // let out: no connection to the server was made, whatever libcurl's
      // code for it (a timeout stays one). Through a proxy, every step before
      // the request's first write only sets up the connection to the server
      // (the proxy's TLS, the SOCKS exchange or the CONNECT and its answer,
      // the server's TLS inside the tunnel), and libcurl's code for a failure
      // there depends on the proxy and its version: CURLE_PROXY for a SOCKS
      // proxy's refusal; for a CONNECT refused or answered with garbage
      // CURLE_RECV_ERROR (7.88.1, 8.14.1) or CURLE_COULDNT_CONNECT (8.21.0);
      // for one closed unanswered CURLE_RECV_ERROR.
      if (!written && code != CURLE_OK && kind == HttpKind::Other && t->proxied) kind = HttpKind::Connect;
      HttpFailure f{"error sending request", t->request.url, true, kind};
      f.never_sent = code != CURLE_OK && !written;
      answer(t, SdkError::http(std::move(f)));
    } else if (t->aborted_on_purpose || whole_by_framing(*t, code == CURLE_OK)) {
      answer(t, Result<HttpResponse>(std::move(t->response)));
    } else {
      // Cut short by its own framing, even where libcurl ended it with
      // CURLE_OK (8.11 to 8.20 do for a chunked answer that also gives a
      // Content-Length of 0, cut anywhere in its chunks).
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

namespace {
// A head read from the kernel is refused past this size, as libcurl
// refuses one.
constexpr std::size_t kMaxKernelHead = 300 * 1024;
}  // namespace

bool IoLoop::read_kernel_rest(Transfer* t) {
  std::string_view rest = *t->conn.kernel_rest;
  t->from_kernel = true;
  bool ok = true;
  std::size_t head_bytes = 0;
  // Line by line through the same reader as libcurl's lines, from where
  // libcurl stopped (a status line is due where it handed over no line of
  // this head).
  while (!t->head_done && !t->early_done) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // the head is still cut
    std::string line(rest.substr(0, nl + 1));
    rest.remove_prefix(nl + 1);
    head_bytes += line.size();
    if (head_bytes > kMaxKernelHead || header_cb(line.data(), 1, line.size(), t) != line.size()) {
      ok = false;
      break;
    }
  }
  if (ok && t->head_done && !t->early_done && t->framing.kind != BodyFraming::Kind::None) {
    // The body as far as its framing says; past it nothing belongs to it
    // (the chunked coding finds its own end).
    std::size_t take = rest.size();
    if (t->framing.kind == BodyFraming::Kind::Length) {
      const std::uint64_t have = t->response.body.size();
      const std::uint64_t want = t->framing.length;
      take = want > have ? static_cast<std::size_t>(std::min<std::uint64_t>(want - have, rest.size())) : 0;
    }
    if (take > 0) write_cb(const_cast<char*>(rest.data()), 1, take, t);
  }
  t->from_kernel = false;
  return ok;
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
  long opened = 0;
  curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &opened);
  IoLoop& loop = IoLoop::get(t->lane);
  // The kernel's bytes can finish an answer only on a connection without
  // TLS (through no proxy, or a plain one). Any request's write can fail
  // after the answer began: a body's, and a head's too where the kernel
  // takes only part of it (short of memory) and the server has answered and
  // closed meanwhile. A libcurl that reads a connection as it closes it
  // (drains_at_close) does so on some roads and not on others: where the
  // request's first send failed it reads, where a later one failed (the
  // head's rest, or a body) it closes the connection unread. A bodiless
  // request there takes only a count that costs nothing: the close's
  // reading proves whether libcurl took anything since, whichever road it
  // was, and an answer already all in at the write is kept aside for the
  // road that reads.
  const bool drains = loaded_curl_quirks().drains_at_close;
  const bool has_body = t->request.body && !t->request.body->empty();
  const ConnGuard::Count count = !t->plain_bytes         ? ConnGuard::Count::None
                                 : has_body || !drains ? ConnGuard::Count::Read
                                                       : ConnGuard::Count::IfFree;
  const curl_socket_t s = loop.guard_.find(peer_ip, peer_port, local_port);
  // The TLS layer that carries the answer: the one just set up, or the
  // pooled connection's.
  if (t->tls_made != nullptr) {
    if (s != CURL_SOCKET_BAD) loop.sock(s).tls = t->tls_made;
    t->tls = std::move(t->tls_made);
  } else {
    t->tls = s != CURL_SOCKET_BAD ? loop.sock(s).tls : nullptr;
  }
  // Another live transfer on the connection is a stream beside this one if
  // the connection speaks HTTP/2, or if that transfer has no answer yet
  // (libcurl never sends a second HTTP/1 request before the first answer).
  // One that received an HTTP/1 answer is over, though its end is not
  // collected yet: the connection is this transfer's alone.
  bool shared = false;
  if (s != CURL_SOCKET_BAD) {
    const std::uint64_t other = loop.sock(s).transfer;
    if (other != 0 && other != t->id) {
      if (auto it = loop.live_.find(other); it != loop.live_.end()) shared = it->second->version_seen != 1;
    }
  }
  const bool counted = t->drops != Transfer::DropCheck::Off;
  if (counted) t->seen = 0;
  // A connection libcurl opened for this request, directly or through a
  // proxy that takes the request itself: libcurl read nothing from it yet
  // (a SOCKS proxy's handshake is read from it).
  const bool untouched = opened != 0 && !t->handshake;
  const ConnGuard::Verdict v = loop.guard_.before_write(t->conn, t->request.method, s, opened == 0, shared, count,
                                                       counted, untouched, t->plain_bytes && drains);
  if (v != ConnGuard::Verdict::Write) return CURL_PREREQFUNC_ABORT;
  if (s != CURL_SOCKET_BAD) loop.sock(s).transfer = t->id;
  return CURL_PREREQFUNC_OK;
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

void IoLoop::follow_connect(Transfer* t, curl_infotype type, std::string_view shown) {
  // Read in cf-h1-proxy.c of 8.4.0, 8.5.0, 8.10.0, 8.14.1, 8.19.0, 8.20.0
  // and 8.21.0: start_CONNECT says "Establish HTTP proxy tunnel to
  // host:port" (CURLINFO_TEXT; from 8.21.0 "Establishing HTTP proxy tunnel
  // to host:port", said by http_proxy.c as it builds the request) and
  // builds the CONNECT, and send_CONNECT writes it from its first byte on,
  // showing each write as it went (CURLINFO_HEADER_OUT) in the same call. To
  // an HTTPS proxy a write is the whole rest or nothing (OpenSSL without
  // partial writes): the CONNECT is shown once, when its last byte is
  // written, and only the text before it tells that it began. Its first
  // write is also taken for its start, for a libcurl built without those
  // texts. The request's own head, on the tunnel or a pooled one, starts
  // with its method.
  //   Meanwhile libcurl reads nothing (H1_CONNECT receives only once the
  // CONNECT is sent), so the socket is watched for writing alone, as 8.7.0
  // asks: bytes that came in and wait to be read (an HTTPS proxy's TLS 1.3
  // session tickets) would report it readable again and again.
  constexpr std::string_view kStarts[] = {"Establish HTTP proxy tunnel to ", "Establishing HTTP proxy tunnel to "};
  constexpr std::string_view kConnect = "CONNECT ";
  constexpr std::string_view kBlankLine = "\r\n\r\n";
  const bool was = t->connect_unsent;
  const auto starts = [shown](std::string_view start) { return shown.substr(0, start.size()) == start; };
  if (type == CURLINFO_TEXT && (starts(kStarts[0]) || starts(kStarts[1]))) {
    t->connect_unsent = true;
    t->connect_end = 0;
  } else if (type == CURLINFO_HEADER_OUT && !shown.empty()) {
    if (!t->connect_unsent && shown.substr(0, kConnect.size()) == kConnect.substr(0, shown.size())) {
      t->connect_unsent = true;
      t->connect_end = 0;
    }
    // A CONNECT's head has no blank line before its end.
    for (std::size_t i = 0; t->connect_unsent && i < shown.size(); ++i) {
      const char c = shown[i];
      t->connect_end = static_cast<std::uint8_t>(c == kBlankLine[t->connect_end] ? t->connect_end + 1 : c == '\r');
      if (t->connect_end == kBlankLine.size()) t->connect_unsent = false;
    }
  } else if (type == CURLINFO_HEADER_IN || type == CURLINFO_DATA_IN) {
    // Any byte of an answer: nothing more of a CONNECT is written.
    t->connect_unsent = false;
  }
  if (t->connect_unsent == was || t->sock == CURL_SOCKET_BAD) return;
  // Where libcurl has not asked yet to watch the socket for this transfer,
  // socket_cb adds writing when it does.
  Sock& k = sock(t->sock);
  if (k.transfer != t->id || k.wanted == 0) return;
  poller_set(t->sock, k, t->connect_unsent ? Poller::kOut : k.wanted);
}

void IoLoop::watch(curl_socket_t s, int what, bool write_only) {
  if (s < 0) return;
  Sock& k = sock(s);
  if (what == CURL_POLL_REMOVE) {
    k.wanted = 0;
    // libcurl may close it next without our close callback (its resolver's
    // socket pair): an event of this batch is not acted on.
    k.changed = batch_;
    // A connection of ours goes back to the pool still registered: the next
    // request on it needs the same events. Anything else leaves the set now.
    if (!guard_.owned(s)) poller_set(s, k, 0);
    return;
  }
  std::uint32_t events = 0;
  if ((what & CURL_POLL_IN) != 0) events |= Poller::kIn;
  if ((what & CURL_POLL_OUT) != 0) events |= Poller::kOut;
  k.wanted = events;
  if (write_only) events = Poller::kOut;
  // Always told to the kernel (modify, else add): a record can outlive its
  // descriptor (libcurl 7.88 closes the socket of a transfer removed while
  // still connecting without our close callback), and a later descriptor of
  // that number must be watched all the same.
  k.registered = poller_.set(s, events, true) ? events : 0;
  guard_.watched(s);
}

void IoLoop::on_event(curl_socket_t s, std::uint32_t events) {
  Sock& k = sock(s);
  if (k.wanted == 0) {
    // An idle pooled connection became readable (closed by the server) or
    // writable, or a descriptor we hold no record of reports: stop watching
    // it (libcurl checks a pooled connection before reusing it). The
    // registration goes whatever our record says.
    poller_.remove(s);
    k.registered = 0;
    return;
  }
  if (k.wakeup && (events & Poller::kIn) != 0) {
    // Taken before libcurl runs what it signals: a signal given after this
    // read (a later lookup's end) stays set and is reported by the next
    // wait. Read only when reported readable, so the read never waits; an
    // eventfd is cleared by one read, and a pipe's rest is read at the next
    // report.
    char buf[64];
    [[maybe_unused]] const ssize_t n = read(s, buf, sizeof buf);
  }
  int mask = 0;
  if ((events & (Poller::kIn | Poller::kHup)) != 0) mask |= CURL_CSELECT_IN;
  if ((events & Poller::kOut) != 0) mask |= CURL_CSELECT_OUT;
  if ((events & Poller::kErr) != 0) mask |= CURL_CSELECT_ERR;
  int running = 0;
  curl_multi_socket_action(multi_, s, mask, &running);
}

IoLoop::HeadJudgement IoLoop::judge_head(Transfer* t, bool bodiless) {
  // No count was taken when the request was let out: the kernel's figures
  // did not hold (a state whose FIN the kernel cannot tell: closed by a
  // reset with nothing left to read, or not connected; or an early answer
  // still streaming in on a connection libcurl had read from, through a
  // SOCKS proxy or pooled), or the connection was not found among ours.
  // The count at the write is gone once libcurl reads: nothing then tells a
  // head libcurl cut short from a whole one, and it is no answer.
  if (!t->conn.taken_base) {
    t->drops = Transfer::DropCheck::Judged;
    return HeadJudgement::Refused;
  }
  // Without a body, nothing follows the head: bytes past it in libcurl's
  // last read are thrown away by name ("Excess found"). Answered at the
  // head, the answer should not wait for a body. Either way, a count that
  // leaves no byte unseen needs no more (most heads, read whole).
  if (bodiless || t->request.status_first) {
    if (guard_.taken_unseen(t->conn, t->seen, false).clean()) {
      t->drops = Transfer::DropCheck::Judged;
      t->seen_all = true;
      // A body to drain is counted on (see debug_cb).
      if (!bodiless) curl_easy_setopt(t->easy, CURLOPT_VERBOSE, 1L);
      return HeadJudgement::Judged;
    }
  }
  // libcurl hands over the rest of the read that held the blank line only
  // as the body's first read (or names it as thrown away): from there,
  // every byte it took is one it showed, or one it dropped.
  t->drops = bodiless ? Transfer::DropCheck::AtEnd : Transfer::DropCheck::AtData;
  curl_easy_setopt(t->easy, CURLOPT_VERBOSE, 1L);
  return HeadJudgement::Pending;
}

void IoLoop::judge_drops(Transfer* t, bool ended) {
  const ConnGuard::Unseen u = guard_.taken_unseen(t->conn, t->seen, ended);
  // Bytes arrived while the figures were read, or reset and whether a FIN
  // came first is told only by the error libcurl reads next: judged at a
  // later moment (the body's next read, the connection's close or the
  // transfer's end), still counting.
  if (u.kind == ConnGuard::Unseen::Kind::NotYet) return;
  t->drops = Transfer::DropCheck::Judged;
  // Counted on to the transfer's end while nothing is unseen.
  t->seen_all = u.clean();
  if (!ended && !t->seen_all) curl_easy_setopt(t->easy, CURLOPT_VERBOSE, 0L);
  // Bytes libcurl took and never showed, or no count at the last moment:
  // the head is no answer.
  if (!u.clean()) {
    t->malformed = true;
    return;
  }
  if (ended) return;
  head_complete(t);
  if (t->early_due) {
    t->early_due = false;
    answer_early(t);
  }
}

int IoLoop::debug_cb(CURL*, curl_infotype type, char* p, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->connect_followed) {
    IoLoop::get(t->lane).follow_connect(t, type, std::string_view(p, n));
    return 0;
  }
  const bool pending = t->drops == Transfer::DropCheck::AtData || t->drops == Transfer::DropCheck::AtEnd;
  if (!pending && !(t->drops == Transfer::DropCheck::Judged && t->seen_all)) return 0;
  if (type == CURLINFO_DATA_IN) {
    // A read of the body, whole, before its chunks are decoded.
    t->seen += n;
    if (t->drops == Transfer::DropCheck::AtData) IoLoop::get(t->lane).judge_drops(t, false);
    return 0;
  }
  if (type != CURLINFO_TEXT) return 0;
  constexpr std::string_view kExcess = "Excess found";
  constexpr std::string_view kNamed = "Excess found: excess = ";
  std::string_view text(p, n);
  if (text.substr(0, kExcess.size()) != kExcess) return 0;
  if (!pending || text.substr(0, kNamed.size()) != kNamed) {
    // Bytes past a body's length, thrown away unnamed (libcurl closes the
    // connection after them): the count stops here.
    t->seen_all = false;
    return 0;
  }
  // The rest of the read after a head without a body, thrown away.
  text.remove_prefix(kNamed.size());
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < text.size() && i < 19 && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (i > 0) t->seen += v;
  return 0;
}

namespace {
// Whether a descriptor that libcurl asks us to watch for none of our
// transfers is its wakeup signal. The other such descriptors are sockets
// (connections it is shutting down, a resolver's); the wakeup is an eventfd,
// or a pipe where there is none.
bool is_wakeup(curl_socket_t s) {
  struct stat st {};
  return fstat(s, &st) == 0 && !S_ISSOCK(st.st_mode);
}
}  // namespace

int IoLoop::socket_cb(CURL* e, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<IoLoop*>(userp);
  Transfer* t = nullptr;
  if (what != CURL_POLL_REMOVE && s >= 0) {
    Sock& k = self->sock(s);
    if (e != nullptr) curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    if (t == nullptr && !k.wakeup && loaded_curl_quirks().wakeup_left_unread) k.wakeup = is_wakeup(s);
    if (t != nullptr) {
      t->sock = s;
      k.transfer = t->id;
      // Where the pre-request callback could not name the connection.
      if (t->conn.writes > 0 && t->conn.sock == CURL_SOCKET_BAD) {
        t->conn.sock = s;
        t->conn.gen = self->guard_.gen_of(s);
      }
    }
  }
  self->watch(s, what, t != nullptr && t->connect_unsent);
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

curl_socket_t open_socket(const curl_sockaddr& addr) {
  int flags = 0;
#ifdef SOCK_NONBLOCK
  flags |= SOCK_NONBLOCK;
#endif
#ifdef SOCK_CLOEXEC
  flags |= SOCK_CLOEXEC;
#endif
  const int type = addr.socktype & ~flags;
#ifdef SOCK_CLOEXEC
  curl_socket_t s = socket(addr.family, addr.socktype | SOCK_CLOEXEC, addr.protocol);
#else
  curl_socket_t s = socket(addr.family, addr.socktype, addr.protocol);
  if (s >= 0) fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
  if (s < 0) return CURL_SOCKET_BAD;
  // TCP's urgent bytes stay in the stream, where the server put them: by
  // default the kernel takes the last one out (a BSD reading of the urgent
  // pointer), so libcurl would read a message short of a byte, and the
  // kernel's counts (guards.hpp) would no longer match what libcurl read.
  if (type == SOCK_STREAM) {
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
  }
  return s;
}

curl_socket_t IoLoop::open_cb(void* userp, curlsocktype, curl_sockaddr* addr) {
  const curl_socket_t s = open_socket(*addr);
  if (s == CURL_SOCKET_BAD) return s;
  // A new descriptor is watched by no poller, whatever its number held before
  // (a record left by a socket closed without our close callback goes).
  auto* self = static_cast<IoLoop*>(userp);
  self->sock(s) = Sock{};
  self->sock(s).changed = self->batch_;
  self->guard_.opened(s, &addr->addr);
  return s;
}

int IoLoop::close_cb(void* userp, curl_socket_t s) {
  if (s >= 0) {
    auto* self = static_cast<IoLoop*>(userp);
    Sock& k = self->sock(s);
    if (k.transfer != 0) {
      auto it = self->live_.find(k.transfer);
      if (it != self->live_.end()) {
        Transfer* t = it->second;
        // Judged before the kernel's bytes are read below.
        if (t->drops == Transfer::DropCheck::AtData || t->drops == Transfer::DropCheck::AtEnd) {
          self->judge_drops(t, true);
        }
        // A live transfer whose answer is still incomplete.
        if (!t->early_done && !t->conn.restart && !(t->head_done && whole_by_framing(*t, false))) {
          self->guard_.closing(t->conn, s);
        }
      }
    }
    self->guard_.closed(s);
    // Out of the poller before the close: epoll keeps a registration while
    // any process holds the file (the child of a fork() holds our sockets),
    // and one left behind reports a closed descriptor on every wait.
    self->poller_.remove(s);
    k = Sock{};
    k.changed = self->batch_;
  }
  return close(s);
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
    // Handling one event can make libcurl close another connection whose
    // event comes later in the batch; that number may already be another
    // thread's descriptor, or a new one of ours. Such an event is skipped.
    ++batch_;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].fd;
      if (fd == wake_.fd()) {
        wake_.drain();
        continue;
      }
      if (sock(fd).changed == batch_) continue;
      on_event(fd, events[i].events);
    }
    // Transfers finished by these actions are answered at the top of the
    // loop, together with the commands that arrived meanwhile.
  }
}

}  // namespace velmora::http::detail
