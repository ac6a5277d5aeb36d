#include "core/http/guards.hpp"

#include "core/runtime/runtime.hpp"
#include "core/url/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#ifdef __linux__
#include <linux/sockios.h>
#include <linux/tcp.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

namespace velmora::http::detail {

std::string origin_of(const std::string& url) {
  auto parsed = url::Url::parse(url);
  if (!parsed.ok()) return url;
  const url::Origin o = parsed->origin();
  return o.scheme + "://" + o.host + ":" + std::to_string(o.port);
}

int max_writes(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ? 2 : 1;
}

// ---- the idle count

namespace {
// Held while a count starts afresh after a fork(); made anew in the child,
// where no other thread can hold it.
std::mutex g_renew_mu;
void renew_lock_in_child() { new (&g_renew_mu) std::mutex(); }
[[maybe_unused]] const int g_at_fork = pthread_atfork(nullptr, nullptr, &renew_lock_in_child);
}  // namespace

IdleCount::IdleCount(std::size_t limit) : limit_(limit), generation_(rt::process_generation()) {}

void IdleCount::renew_if_forked() {
  const std::uint64_t now = rt::process_generation();
  if (generation_.load(std::memory_order_acquire) == now) return;
  std::lock_guard lock(g_renew_mu);
  if (generation_.load(std::memory_order_relaxed) == now) return;
  // The parent's counts, and its lock (a thread of the parent may have held
  // it at the fork), are left behind: a fresh lock and an empty map.
  new (&mu_) std::mutex();
  new (&hosts_) std::unordered_map<std::string, Host>();
  generation_.store(now, std::memory_order_release);
}

bool IdleCount::reserve(const std::string& host, std::size_t lane) {
  renew_if_forked();
  std::lock_guard lock(mu_);
  Host& h = hosts_[host];
  if (h.total >= limit_) return false;
  ++h.total;
  ++h.by_lane[lane];
  return true;
}

void IdleCount::release(const std::string& host, std::size_t lane) {
  renew_if_forked();
  std::lock_guard lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end() || it->second.by_lane[lane] == 0) return;
  --it->second.by_lane[lane];
  if (--it->second.total == 0) hosts_.erase(it);
}

std::optional<std::size_t> IdleCount::holder(const std::string& host) {
  renew_if_forked();
  std::lock_guard lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return std::nullopt;
  for (std::size_t i = 0; i < kMaxIoThreads; ++i) {
    if (it->second.by_lane[i] > 0) return i;
  }
  return std::nullopt;
}

// ---- what the kernel holds of a connection

namespace {

#ifdef __linux__
// TCP states as the kernel numbers them (tcp_info's tcpi_state).
enum : std::uint8_t {
  kEstablished = 1,
  kFinWait1 = 4,
  kFinWait2 = 5,
  kTimeWait = 6,
  kClose = 7,
  kCloseWait = 8,
  kLastAck = 9,
  kClosing = 11,
};

struct KernelCount {
  // Bytes the kernel has received in order on the connection (its FIN
  // counts as one more), less those still waiting to be read: what the
  // reader took. For a reading that did not settle (`moving`), at most that
  // many.
  std::uint64_t taken;
  // Those waiting (a FIN never among them), at the reading's last look.
  std::uint64_t queued;
  std::uint8_t state;
  // Bytes kept arriving through every look: `taken` is only a bound, and
  // the reader took at least `at_least`.
  bool moving = false;
  std::uint64_t at_least = 0;
};

// The most of an answer's rest kept from the kernel.
constexpr std::size_t kRestLimit = std::size_t{8} << 20;

// Looks at the queue one reading makes before it gives up on settling: a
// few where a later moment can read again, more where none will come.
constexpr int kLooks = 8;
constexpr int kLastLooks = 64;

// One reading. The kernel gives the bytes received (TCP_INFO) and the bytes
// queued (SIOCINQ) in separate calls, and bytes may arrive between them.
// What the reader took cannot change meanwhile (the reader is this thread),
// and arrivals only raise both figures: the bytes received before a look at
// the queue, less that queue, are at most what was taken; those received
// after it, less the same queue, at least. Received counts are read around
// each look, alternately, until the largest lower bound meets the smallest
// upper one. Without a byte arriving (nearly always) the first look settles
// it: three system calls. While the state stays the same no FIN came in
// between (it moves the state on), so every bound is of the same count.
// Where no look settles it the reading is `moving`, with the smallest upper
// bound; nullopt when the kernel does not give its figures.
std::optional<KernelCount> kernel_count(curl_socket_t s, int looks = kLooks) {
  constexpr socklen_t kNeed = offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info{}.tcpi_bytes_received);
  const auto received = [s](std::uint64_t& bytes, std::uint8_t& state) {
    tcp_info i{};
    socklen_t len = sizeof i;
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &i, &len) != 0 || len < kNeed) return false;
    bytes = i.tcpi_bytes_received;
    state = i.tcpi_state;
    return true;
  };
  std::uint64_t before = 0, after = 0;
  std::uint8_t state = 0, state_after = 0;
  if (!received(before, state)) return std::nullopt;
  std::uint64_t at_least = 0, at_most = UINT64_MAX, queued = 0;
  // A state moves on a few times at most (a FIN, then a reset).
  int restarts = 0;
  for (int i = 0; i < looks;) {
    int q = 0;
    if (ioctl(s, SIOCINQ, &q) != 0 || q < 0) return std::nullopt;
    queued = static_cast<std::uint64_t>(q);
    if (!received(after, state_after)) return std::nullopt;
    // Every byte queued was received by the second look.
    if (after < queued) return std::nullopt;
    if (state_after != state) {
      // A FIN or a reset came: the bounds so far are of another count, and
      // the looks start again.
      if (++restarts > 4) return std::nullopt;
      at_least = 0;
      at_most = UINT64_MAX;
      state = state_after;
      before = after;
      continue;
    }
    ++i;
    if (before >= queued) at_least = std::max(at_least, before - queued);
    at_most = std::min(at_most, after - queued);
    if (at_least > at_most) return std::nullopt;  // figures no count can give
    if (at_least == at_most) return KernelCount{at_most, queued, state};
    before = after;
  }
  if (at_most == UINT64_MAX) return std::nullopt;
  return KernelCount{at_most, queued, state, true, at_least};
}

// How many of the bytes a reading counts as taken are the peer's FIN (0 or
// 1); nullopt when the kernel cannot tell.
//
// The connection's state tells, except after a reset (kClose), which leaves
// no state that says whether a FIN came first. There the kernel's hint of
// what is left to read (TCP_INQ, given with a look at the queue) counts a
// FIN that came where the queue's length does not: with bytes still queued
// the FIN is the hint less the queue. A reset connection gets no more
// bytes, so the two figures agree. With the queue empty the look reports
// the reset's error, once, when no FIN came: the error a later read of
// libcurl's is owed. That look is made only where `may_take_error` (libcurl
// reads the connection no more) or where no error waits (poll() shows it
// without taking it); otherwise nullopt.
std::optional<std::uint64_t> fin_taken(curl_socket_t s, const KernelCount& k, bool may_take_error) {
  switch (k.state) {
    case kEstablished:
    case kFinWait1:
    case kFinWait2:
      return 0;
    case kCloseWait:
    case kLastAck:
    case kClosing:
    case kTimeWait:
      return 1;
    case kClose:
      break;
    default:
      return std::nullopt;
  }
  if (k.queued == 0 && !may_take_error) {
    pollfd p{s, 0, 0};
    if (poll(&p, 1, 0) < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return std::nullopt;
  }
  const int on = 1;
  if (setsockopt(s, IPPROTO_TCP, TCP_INQ, &on, sizeof on) != 0) return std::nullopt;
  for (int tries = 0; tries < 2; ++tries) {
    char byte;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(s, &m, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      // The reset's error, reported once (a FIN would have been reported
      // before it, as the end of the stream): the next look gives the hint.
      if (errno == EAGAIN || errno == EWOULDBLOCK || k.queued != 0 || !may_take_error) return std::nullopt;
      continue;
    }
    if ((n == 0) != (k.queued == 0)) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != IPPROTO_TCP || c->cmsg_type != TCP_CM_INQ) continue;
      int hint = 0;
      std::memcpy(&hint, CMSG_DATA(c), sizeof hint);
      if (hint < 0 || static_cast<std::uint64_t>(hint) < k.queued) return std::nullopt;
      const std::uint64_t fin = static_cast<std::uint64_t>(hint) - k.queued;
      if (fin > 1) return std::nullopt;
      return fin;
    }
    return std::nullopt;
  }
  return std::nullopt;
}
// A copy of the `queued` bytes waiting on `s`, taking none of them
// (nullopt when the kernel gives other than that many, or too many to keep).
std::optional<std::string> peek_queue(curl_socket_t s, std::uint64_t queued) {
  if (queued > kRestLimit) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(queued), '\0');
  const ssize_t n = recv(s, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 || static_cast<std::uint64_t>(n) != queued) return std::nullopt;
  return bytes;
}

// Keeps a copy of what the kernel holds on `s` (TransferConn::queued_at_write)
// where the reading `k` (whose FIN is `fin`) shows the connection is to get
// no more bytes: the server's FIN, or a reset, is in.
void keep_if_all_in(TransferConn& conn, curl_socket_t s, const KernelCount& k, std::uint64_t fin) {
  if (k.queued > 0 && (fin != 0 || k.state == kClose)) conn.queued_at_write = peek_queue(s, k.queued);
}

// Of the FIN a reading counts (`fin`, from fin_taken), the part that came
// after the request's write: a FIN counted at the write already is among
// neither count's bytes since. nullopt when the kernel cannot tell, or when
// a FIN counted then is gone.
std::optional<std::uint64_t> fin_since_write(const TransferConn& conn, std::optional<std::uint64_t> fin) {
  if (!fin) return std::nullopt;
  if (!conn.fin_at_write) return fin;
  if (*fin == 0) return std::nullopt;
  return *fin - 1;
}
#endif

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

// Whether a pooled connection about to carry a request holds bytes no
// request asked for, or was closed by the peer.
bool unclean(curl_socket_t s) {
  char c;
  const ssize_t n = recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;  // input nobody asked for, or closed by the peer
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

// ---- one I/O thread's connections

ConnGuard::Conn& ConnGuard::at(curl_socket_t s) {
  const auto i = static_cast<std::size_t>(s);
  if (i >= conns_.size()) conns_.resize(std::max<std::size_t>(i + 1, conns_.size() * 2));
  return conns_[i];
}

std::uint64_t ConnGuard::opened(curl_socket_t s, const sockaddr* peer) {
  Conn& c = at(s);
  unidle(c);
  unindex_port(s, c);
  c = Conn{};
  c.open = true;
  c.gen = ++openings_;
  c.peer_port = port_of(peer);
  return c.gen;
}

void ConnGuard::closed(curl_socket_t s) {
  if (s < 0) return;
  Conn& c = at(s);
  unidle(c);
  unindex_port(s, c);
  c = Conn{};
}

void ConnGuard::watched(curl_socket_t s) {
  if (s < 0) return;
  Conn& c = at(s);
  if (c.open) index_port(s, c);
}

bool ConnGuard::owned(curl_socket_t s) const {
  const auto i = static_cast<std::size_t>(s);
  return s >= 0 && i < conns_.size() && conns_[i].open;
}

std::uint64_t ConnGuard::gen_of(curl_socket_t s) const {
  return owned(s) ? conns_[static_cast<std::size_t>(s)].gen : 0;
}

void ConnGuard::unidle(Conn& c) {
  if (!c.idle) return;
  c.idle->release(c.idle_host, c.idle_lane);
  c.idle.reset();
}

void ConnGuard::index_port(curl_socket_t s, Conn& c) {
  if (c.local_port != 0 || !c.open) return;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  c.local_port = port_of(reinterpret_cast<const sockaddr*>(&a));
  if (c.local_port != 0) by_port_.emplace(c.local_port, s);
}

void ConnGuard::unindex_port(curl_socket_t s, Conn& c) {
  if (c.local_port == 0) return;
  auto [b, e] = by_port_.equal_range(c.local_port);
  for (auto it = b; it != e; ++it) {
    if (it->second == s) {
      by_port_.erase(it);
      break;
    }
  }
  c.local_port = 0;
}

curl_socket_t ConnGuard::find(const char* peer_ip, int peer_port, int local_port) {
  if (local_port <= 0 || local_port > 65535) return CURL_SOCKET_BAD;
  const auto port = static_cast<std::uint16_t>(local_port);
  if (by_port_.find(port) == by_port_.end()) {
    // A connection whose whole exchange ran without a wait was never shown
    // to the socket callback: look up the ports not known yet.
    for (std::size_t fd = 0; fd < conns_.size(); ++fd) {
      Conn& c = conns_[fd];
      if (c.open && c.local_port == 0) index_port(static_cast<curl_socket_t>(fd), c);
    }
  }
  curl_socket_t found = CURL_SOCKET_BAD;
  int matches = 0;
  auto [b, e] = by_port_.equal_range(port);
  for (auto it = b; it != e; ++it) {
    const Conn& c = at(it->second);
    if (!c.open || c.peer_port != peer_port) continue;
    found = it->second;
    ++matches;
  }
  if (matches <= 1) return found;
  // One local port towards several peers on that port: tell them by address.
  for (auto it = b; it != e; ++it) {
    const Conn& c = at(it->second);
    if (c.open && c.peer_port == peer_port && peer_is(it->second, peer_ip)) return it->second;
  }
  return CURL_SOCKET_BAD;
}

ConnGuard::Verdict ConnGuard::before_write(TransferConn& conn, const std::string& method, curl_socket_t s,
                                           bool reused, bool shared, Count count_bytes, bool count_taken,
                                           bool untouched, bool keep_queued) {
  // libcurl silently writes a request again on a new connection when the
  // pooled one it was written on died before any byte of an answer came.
  // The server may have read and carried out the first one: a request whose
  // repetition can change what it does goes out once, and the call fails.
  if (conn.writes >= max_writes(method)) return Verdict::Refuse;
  const bool checked = reused && !shared && !conn.restarted && s != CURL_SOCKET_BAD;
  if (checked && unclean(s)) {
    // libcurl checked the pooled connection before it took it, but bytes
    // may have arrived since (or before: libcurl 7.88 reuses a connection
    // with unread input), and they would be read as this request's answer.
    conn.restart = true;  // the abort closes that connection
    return Verdict::Restart;
  }
  ++conn.writes;
  conn.sock = s;
  conn.gen = 0;
  conn.taken_at_write.reset();
  conn.taken_base.reset();
  conn.delivered = 0;
  conn.kernel_rest.reset();
  conn.queued_at_write.reset();
  conn.fin_at_write = false;
  if (s != CURL_SOCKET_BAD) {
    Conn& c = at(s);
    conn.gen = c.gen;
    conn.write_no = ++c.writes;
    unidle(c);  // a request took it: no longer idle
    const std::optional<std::uint64_t> carried = std::exchange(c.taken, std::nullopt);
#ifdef __linux__
    bool looked = false;
    if ((count_bytes != Count::None || count_taken) && !shared) {
      std::optional<std::uint64_t> taken;
      if (carried && checked) {
        // Found clean just now (nothing unread, not closed): libcurl has
        // taken nothing from it since its last answer ended.
        taken = carried;
      } else if (untouched && count_bytes == Count::IfFree && !count_taken) {
        // Opened for this request, and libcurl read nothing from it: it
        // took nothing, whatever the kernel holds. A FIN already in counts
        // as one that came after the write.
        taken = 0;
      } else if (count_bytes == Count::Read || count_taken) {
        looked = true;
        if (const std::optional<KernelCount> k = kernel_count(s)) {
          if (!k->moving) {
            // Whatever the state, where the kernel tells whether the
            // server's FIN is among the bytes counted: a server may answer
            // as it accepts and close at once (CLOSE_WAIT here, or closed by
            // a reset with its answer still queued).
            if (const std::optional<std::uint64_t> fin = fin_taken(s, *k, false)) {
              taken = k->taken;
              conn.fin_at_write = *fin != 0;
              if (keep_queued) keep_if_all_in(conn, s, *k, *fin);
            }
          } else if (untouched && k->at_least == 0) {
            // An answer still streaming in as the request goes out (no FIN
            // yet, or the figures would hold still). On a connection libcurl
            // opened for this request and has read nothing from, it took
            // nothing: the count starts at 0 whatever arrives.
            taken = 0;
          }
        }
      }
      if (taken && count_bytes != Count::None) conn.taken_at_write = taken;
      if (taken && count_taken) conn.taken_base = taken;
    }
    if (keep_queued && !shared && !checked && !looked) {
      // No reading made, only an answer already all in to keep: one look
      // at the queue, and a reading only where it holds bytes (a pooled
      // connection found clean just now holds none).
      int queued = 0;
      if (ioctl(s, SIOCINQ, &queued) == 0 && queued > 0) {
        if (const std::optional<KernelCount> k = kernel_count(s); k && !k->moving) {
          if (const std::optional<std::uint64_t> fin = fin_taken(s, *k, false)) keep_if_all_in(conn, s, *k, *fin);
        }
      }
    }
#else
    (void)carried;
    (void)count_bytes;
    (void)count_taken;
    (void)untouched;
    (void)keep_queued;
#endif
  }
  return Verdict::Write;
}

ConnGuard::Unseen ConnGuard::taken_unseen(const TransferConn& conn, std::uint64_t seen, bool last) const {
  using Kind = Unseen::Kind;
#ifdef __linux__
  if (!conn.taken_base || conn.sock == CURL_SOCKET_BAD || gen_of(conn.sock) != conn.gen) return {Kind::NoCount};
  const std::optional<KernelCount> k = kernel_count(conn.sock, last ? kLastLooks : kLooks);
  if (!k || k->taken < *conn.taken_base) return {Kind::NoCount};
  // Bytes taken since the write (for a reading that did not settle, at most
  // that many).
  const std::uint64_t since = k->taken - *conn.taken_base;
  // Shown more than was taken: not a count to judge by.
  if (since < seen) return {Kind::NoCount};
  const std::optional<std::uint64_t> fin_now = fin_taken(conn.sock, *k, last);
  if (!fin_now) return {k->state == kClose && !last ? Kind::NotYet : Kind::NoCount};
  const std::optional<std::uint64_t> fin = fin_since_write(conn, fin_now);
  if (!fin) return {Kind::NoCount};
  const std::uint64_t gap = since - seen;
  const std::uint64_t unseen = gap > *fin ? gap - *fin : 0;
  // Bytes still arriving: a bound that leaves nothing unseen proves the
  // count; any other is no count yet. The count only grows with what
  // libcurl takes, so a later moment reads it again; where none will come,
  // there is none.
  if (k->moving && unseen != 0) return {last ? Kind::NoCount : Kind::NotYet};
  return {Kind::Counted, unseen};
#else
  (void)conn;
  (void)seen;
  (void)last;
  return {Kind::NoCount};
#endif
}

void ConnGuard::counted_to(const TransferConn& conn, std::uint64_t taken) {
  if (conn.sock == CURL_SOCKET_BAD || !owned(conn.sock)) return;
  Conn& c = at(conn.sock);
  if (c.gen == conn.gen && c.writes == conn.write_no) c.taken = taken;
}

bool ConnGuard::may_keep(TransferConn& conn, IdleCount* count, const std::string& host, std::size_t lane) {
  if (count != nullptr) {
    if (!count->reserve(host, lane)) return false;  // enough idle ones
    conn.keep_counted = true;
  }
  return true;
}

void ConnGuard::settle(TransferConn& conn, const std::shared_ptr<IdleCount>& count, const std::string& host,
                       std::size_t lane) {
  if (!conn.keep_counted) return;
  conn.keep_counted = false;
  if (conn.sock != CURL_SOCKET_BAD) {
    Conn& c = at(conn.sock);
    // Still open (the same opening of that number) and not counted yet: the
    // pool holds it now.
    if (c.open && c.gen == conn.gen && !c.idle) {
      c.idle = count;
      c.idle_host = host;
      c.idle_lane = lane;
      return;
    }
  }
  count->release(host, lane);
}

void ConnGuard::closing(TransferConn& conn, curl_socket_t s) {
#ifdef __linux__
  // libcurl stops at the first failed write, and closes the connection,
  // without reading what arrived meanwhile: a server that refuses a request
  // before reading all of it answers, closes, and the write that follows
  // fails while the rest of the answer sits in the kernel. Those bytes are
  // the answer's rest only if libcurl handed over every byte it took since
  // the request was written: then nothing of the answer is left in
  // libcurl's own buffers, and the kernel's bytes start exactly where the
  // callbacks stopped.
  if (!conn.taken_at_write || conn.sock != s || conn.gen != gen_of(s) || conn.kernel_rest) return;
  // While bytes still arrive the reading is a bound above: meeting what
  // libcurl handed over (at least what it took), it is the count.
  const std::optional<KernelCount> k = kernel_count(s, kLastLooks);
  if (!k || k->taken < *conn.taken_at_write) return;
  const std::uint64_t since = k->taken - *conn.taken_at_write;
  if (since < conn.delivered) return;
  // A FIN counts as a byte taken (one that came after the write is among
  // the bytes since). After a reset the kernel's hint tells whether one
  // came (libcurl reads this connection no more: its error may be taken).
  const std::optional<std::uint64_t> fin = fin_since_write(conn, fin_taken(s, *k, true));
  if (!fin || since - conn.delivered != *fin) return;
  std::string rest;
  char buf[16384];
  while (rest.size() < kRestLimit) {
    const ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;  // read all there is (a reset ends it too)
    rest.append(buf, static_cast<std::size_t>(n));
  }
  conn.kernel_rest = std::move(rest);
#else
  (void)conn;
  (void)s;
#endif
}

}  // namespace velmora::http::detail
