// Internals of the transport: the per-client core and the I/O threads (three
// per eight CPUs, at least one, at most three), each driving its transfers
// through its own libcurl multi handle with the sockets watched by epoll, or
// poll() with the portable backend (libcurl's socket interface; see
// poller.hpp). A client's transfers fill the first thread up to four in
// flight before others are used, so calls made a few at a time share one.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/http/client.hpp"
#include "core/http/framing.hpp"
#include "core/http/guards.hpp"
#include "core/http/poller.hpp"
#include "core/http/request_route.hpp"
#include "core/http/tls_close.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/wake.hpp"

namespace velmora::http::detail {

// Easy handles kept per client for reuse (where the loaded libcurl can
// reuse one; see curl_quirks.hpp); the pool never grows past the largest
// number of transfers in flight at once, up to this many.
inline constexpr std::size_t kMaxIdleEasy = 256;

// What a client shares with its transfers. Immutable after creation except
// for the lanes, whose curl state only their own I/O thread touches.
struct ClientCore {
  HttpClientOptions options;
  long timeout_ms = 0;  // 0: no limit (only for limits too large to express)
  bool zero_timeout = false;
  bool forbid_reuse = false;  // no connection is kept after its request
  // With a limit on idle connections per host (other than 0 or no
  // practical limit): the count it is held to.
  std::shared_ptr<IdleCount> idle_count;
  curl_slist* default_slist = nullptr;
  ProxySettings proxy;
  std::string cainfo, capath;

  // The client's part of each I/O thread: its own connection pool (a share
  // handle) and its idle easy handles, used only by that thread.
  struct Lane {
    std::atomic<bool> used{false};
    std::atomic<std::size_t> in_flight{0};  // transfers submitted, not yet ended
    CURLSH* share = nullptr;
    std::vector<CURL*> idle_easy;  // at most kMaxIdleEasy; extras are cleaned up
    // The process that made `share` and the idle handles. In the child of a
    // fork() they hold the parent's connections: they are leaked, never
    // used or cleaned up, and the lane starts afresh.
    std::uint64_t generation = 0;
  };
  std::array<Lane, kMaxIoThreads> lanes;

  // The lane for a new transfer to `host` (set with an idle limit only):
  // the one that holds an idle connection to that host, if one does and it
  // has only a few transfers in flight (kLaneFew) or is no busier than the
  // lane picked otherwise, so that the connections kept are the ones calls
  // find. Otherwise the first with only a few transfers in flight, else the
  // least busy one (the first on a tie): calls made one at a time keep using
  // one connection, and a few calls in flight keep only one I/O thread busy.
  std::size_t pick_lane(const std::string& host) const;

  ~ClientCore();
};

// The party waiting for a transfer. Lives until its job has run.
struct Waiter {
  rt::ResumeJob job;
  std::atomic<bool> cancel_requested{false};
  std::optional<Result<HttpResponse>> result;
  // Receives the request back when the transfer ends (not after an early
  // answer), so that a redirect can be followed.
  HttpRequest* request_back = nullptr;
};

struct Transfer {
  std::shared_ptr<ClientCore> core;
  std::size_t lane = 0;  // the I/O thread that runs it
  std::uint64_t id = 0;
  HttpRequest request;
  long timeout_ms = 0;
  std::int64_t started_ms = 0;  // steady clock, when it was first started
  std::string host;  // scheme://host:port, with a per-host idle limit only
  curl_slist* own_slist = nullptr;  // when the request sets headers itself
  CURL* easy = nullptr;
  Waiter* waiter = nullptr;  // null once the waiter was answered
  HttpResponse response;
  bool head_done = false;  // the final (not 1xx) head reached its blank line
  // How the final head frames its body (set when head_done), and where a
  // chunked one stands: the answer is whole only as these say.
  BodyFraming framing;
  ChunkedBody chunks;
  bool early_done = false;  // status-first: answered at the head
  bool aborted_on_purpose = false;
  // A line of its head broke HTTP/1.1's rules (its status line, a field line,
  // its framing): the answer is discarded and its connection closed.
  bool malformed = false;
  // The next line handed over starts a head: its status line.
  bool status_due = true;
  // HTTP/2 was offered for it (an https:// URL, a libcurl that speaks it).
  bool h2 = false;
  // Its answer's bytes arrive on its socket as the server sent them (a
  // plain http:// URL, through no proxy or a plain one): no TLS between.
  bool plain_bytes = false;
  // It was handed a proxy (see request_route.hpp), and one that libcurl
  // speaks to before the request goes out (SOCKS, a CONNECT tunnel).
  bool proxied = false;
  bool handshake = false;
  // The connection as the guards see it (writes, idle place, kernel bytes).
  TransferConn conn;
  // The connection's socket as libcurl last asked us to watch it for this
  // transfer.
  curl_socket_t sock = CURL_SOCKET_BAD;
  // Where libcurl watches a socket for reading while a CONNECT is part
  // written (CurlQuirks::connect_watched_for_reading): the transfer may
  // write one (its debug callback follows what libcurl writes,
  // IoLoop::follow_connect), one is being written (its socket is watched
  // for writing alone), and how many bytes of the blank line "\r\n\r\n" its
  // bytes shown so far end with.
  bool connect_followed = false;
  bool connect_unsent = false;
  std::uint8_t connect_end = 0;
  // header_cb is reading the kernel's rest of the answer (not libcurl's).
  bool from_kernel = false;
  // The TLS layer libcurl set up last for the connection it is opening for
  // this transfer (the server's, inside an HTTPS proxy's), until the request
  // goes out; then the one that carries this transfer's answer, on a new
  // connection or a pooled one (nullptr: no TLS, or none that could be
  // watched).
  std::shared_ptr<TlsClose> tls_made;
  std::shared_ptr<TlsClose> tls;
  // The HTTP major version of the first status line it received (0: none
  // yet): an HTTP/1 connection carries one exchange at a time, an HTTP/2
  // one several.
  std::uint8_t version_seen = 0;
  // The last status line it received says HTTP/1.0.
  bool http10 = false;

  // With a libcurl that may drop bytes of a head unseen
  // (CurlQuirks::drops_counted), on plain HTTP: every byte libcurl took from
  // the connection since the request was written must be one it showed, and
  // a head that lost some is malformed (IoLoop::judge_drops).
  enum class DropCheck : std::uint8_t {
    Off,      // not counted
    Head,     // the head is being read: its lines are counted
    AtData,   // the head is done: judged at the first read of the body
    AtEnd,    // a head without a body: judged when the transfer ends
    Judged,
  };
  DropCheck drops = DropCheck::Off;
  // The bytes libcurl showed: the lines of its heads, the reads of its body
  // as they came (framing and all), and the bytes it named as thrown away
  // after a head without a body.
  std::uint64_t seen = 0;
  // Judged with no byte unseen, and every read since shown too: the count
  // the connection ends at is known (ConnGuard::counted_to).
  bool seen_all = false;
  // Status-first: the answer at the head waits until the head is judged.
  bool early_due = false;
  // Then the body is not read past its first bytes (as at the head).
  bool stop_at_body = false;

  ~Transfer();
};

class IoLoop {
 public:
  // The I/O thread of `lane` (started with all the others on first use).
  static IoLoop& get(std::size_t lane);
  // How many I/O threads there are (1 to kMaxIoThreads).
  static std::size_t count() noexcept;
  // Started already (so clients must release their curl state through it).
  static bool started() noexcept;

  // Hands a transfer to the I/O thread. On a worker, the transfers of the
  // jobs it runs now are handed over together when they are done.
  void submit(Transfer* t);
  void submit_all(std::vector<Transfer*>& list);  // empties `list`
  void cancel(std::uint64_t id);
  // Runs `job` on this thread if it is awake (with `polling_only`: awake
  // with nothing to do), at its next turn; false, with nothing done,
  // otherwise.
  bool run_if_awake(rt::Job* job, bool polling_only);
  void release_client(CURLSH* share, std::vector<CURL*> easies);

  // The final head of a transfer whose head bytes are counted reached its
  // blank line (`bodiless`: no body follows by its framing): judged clean
  // already, refused (no count to judge it by), or the judgement waits for
  // the body's first read or the transfer's end, with libcurl's debug
  // callback on.
  enum class HeadJudgement : std::uint8_t { Judged, Refused, Pending };
  HeadJudgement judge_head(Transfer* t, bool bodiless);
  // Answers the waiter with the head alone (I/O thread, status-first).
  void answer_early(Transfer* t);
  // The final head of `t` is complete: its connection may be kept after the
  // transfer (until then it would be closed), if the client's settings allow
  // and its framing is sound (a chunked answer that also gives a length is
  // read by its chunks, but never keeps its connection).
  void head_complete(Transfer* t);

 private:
  explicit IoLoop(std::size_t lane);
  struct Cmd {
    enum Kind : std::uint8_t { Submit, Cancel, Release, Run } kind = Submit;
    Transfer* t = nullptr;
    rt::Job* job = nullptr;  // Run
    std::uint64_t id = 0;
    CURLSH* share = nullptr;
    std::vector<CURL*> easies;
  };
  // What the I/O thread knows of one descriptor libcurl asked it to watch.
  struct Sock {
    std::uint32_t registered = 0;  // events watched by the poller (0: none)
    std::uint32_t wanted = 0;      // events libcurl waits for (0: none)
    std::uint64_t transfer = 0;    // the id of the transfer that last used it
    // The batch of events during which the descriptor was last opened or
    // closed, or libcurl stopped watching it: an event of that batch was
    // about the one before, or about one libcurl may have closed itself.
    std::uint64_t changed = 0;
    // libcurl's own wakeup signal, whose readiness the loop takes itself
    // (CurlQuirks::wakeup_left_unread).
    bool wakeup = false;
    // The connection's innermost TLS layer (tls_close.hpp), for every
    // transfer it carries.
    std::shared_ptr<TlsClose> tls;
  };

  void push(Cmd&& c);
  void wake();
  void run();
  bool run_commands();  // false when there were none
  // Polls the descriptors and the commands for a short while: the number
  // of events, 0 when commands arrived, -1 when nothing came.
  int poll_briefly(Poller::Event* events, int max_events);
  void start(Transfer* t);
  // Gives `t` a handle and hands it to libcurl (or answers and deletes it).
  void launch(Transfer* t);
  void finish(Transfer* t, CURLcode code, bool cancelled);
  // Reads the kernel's rest of an answer (ConnGuard::closing) as libcurl
  // would have: lines of its head, then its body by Content-Length. False
  // when the bytes are not the rest of a well-formed head.
  static bool read_kernel_rest(Transfer* t);
  void answer(Transfer* t, Result<HttpResponse>&& r);
  void collect_done();
  void flush();
  void recycle(ClientCore::Lane& lane, CURL* e);

  static int prereq_cb(void* userp, char* peer_ip, char* local_ip, int peer_port, int local_port);

  Sock& sock(curl_socket_t s);
  // `write_only`: for writing alone, whatever libcurl asks.
  void watch(curl_socket_t s, int what, bool write_only = false);
  // What libcurl shows of a transfer that may write a CONNECT
  // (Transfer::connect_followed): from the start of a CONNECT to its last
  // byte, or to the first byte of an answer, its socket is watched for
  // writing alone.
  void follow_connect(Transfer* t, curl_infotype type, std::string_view shown);
  void on_event(curl_socket_t s, std::uint32_t events);
  // Judges a transfer whose head bytes are counted (Transfer::drops): bytes
  // libcurl took that it never showed make the head malformed. The answer
  // at the head (status-first) is given or refused here if it waited.
  // `ended`: libcurl is done with the transfer (nothing is kept or answered
  // here then). Before that, a connection reset with its error still owed to
  // libcurl's next read leaves the judgement to come (see
  // ConnGuard::taken_unseen).
  void judge_drops(Transfer* t, bool ended);
  static int debug_cb(CURL* e, curl_infotype type, char* p, size_t n, void* userp);
  void poller_set(curl_socket_t s, Sock& k, std::uint32_t events);
  static int socket_cb(CURL* e, curl_socket_t s, int what, void* userp, void* socketp);
  static int timer_cb(CURLM* m, long timeout_ms, void* userp);
  static curl_socket_t open_cb(void* userp, curlsocktype purpose, curl_sockaddr* addr);
  static int close_cb(void* userp, curl_socket_t s);

  std::size_t lane_;
  CURLM* multi_ = nullptr;
  Poller poller_;
  rt::WakeFd wake_;  // commands are waiting
  // True while the I/O thread is (about to be) blocked in its wait; the
  // first submitter that finds it true signals wake_.
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> has_cmds_{false};  // cmds_ is not empty
  std::atomic<bool> polling_{false};   // in poll_briefly
  std::mutex mu_;
  std::vector<Cmd> cmds_;
  std::vector<Cmd> work_;  // I/O thread
  std::unordered_map<std::uint64_t, Transfer*> live_;
  std::vector<Sock> socks_;       // I/O thread, indexed by descriptor
  ConnGuard guard_;               // I/O thread
  std::uint64_t batch_ = 1;       // I/O thread: the batch of events being handled
  bool timer_armed_ = false;      // I/O thread: libcurl's timer
  std::int64_t timer_due_ms_ = 0;  // on the steady clock
  // Wake-ups gathered during one turn of the loop, one chain per executor.
  struct Batch {
    rt::Executor* executor;
    rt::Job* head;
    rt::Job* tail;
    std::size_t count;
  };
  std::vector<Batch> batches_;
  // Wake-ups of operations on the runtime whose response is small: resumed
  // on this thread, where the bytes are, instead of handed to a worker.
  rt::Job* here_head_ = nullptr;
  rt::Job* here_tail_ = nullptr;
  std::thread thread_;
};

// Global libcurl setup, once per process.
void global_init();
// A descriptor for a connection libcurl is about to make to `addr`:
// close-on-exec, and on a TCP stream with urgent bytes left inline. The
// type libcurl names may carry socket() flags of its own (SOCK_CLOEXEC from
// 8.19.0), which say nothing of the kind of socket.
curl_socket_t open_socket(const curl_sockaddr& addr);
// libcurl 8 or later: HTTP/2 through ALPN; older: HTTP/1.1 only.
bool use_http2();

}  // namespace velmora::http::detail
