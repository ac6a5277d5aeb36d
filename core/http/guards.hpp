// The checks that decide what a connection may be trusted with, beside the
// I/O loop that moves its bytes:
//   - may this connection carry this request: a request goes out at most as
//     often as its method allows, and never on a pooled connection that holds
//     bytes no request asked for (ConnGuard::before_write);
//   - may it be kept when its response ends: the client's limit on idle
//     connections per host, counted across its I/O threads (IdleCount,
//     ConnGuard::may_keep and settle);
//   - what the kernel still holds of an answer libcurl stopped reading when
//     the request's write failed, taken only where the bytes provably follow
//     the last byte libcurl handed over (ConnGuard::closing), also after a
//     reset, where the kernel tells whether a FIN came before it.
// A ConnGuard belongs to one I/O thread and is used only there; an IdleCount
// belongs to a client and is shared by its I/O threads.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::http::detail {

// Transfers are spread over up to this many I/O threads (three per eight
// CPUs).
inline constexpr std::size_t kMaxIoThreads = 3;

// The origin a request's connection is pooled under: "scheme://host:port".
std::string origin_of(const std::string& url);

// How many times libcurl may write one request: once for methods whose
// repetition can change what the server does (POST, PATCH, anything not
// named idempotent), twice for GET, HEAD, PUT and DELETE.
int max_writes(const std::string& method);

// The idle pooled connections of one client, per host and per I/O thread,
// held to the client's limit per host. A connection is counted from the end
// of its response's head (when it is decided to keep it) until a request
// takes it again or it is closed. In the child of a fork() the count starts
// at zero: the parent's connections are not the child's.
class IdleCount {
 public:
  explicit IdleCount(std::size_t limit);
  // Counts one more idle connection to `host` on I/O thread `lane`; false
  // (nothing counted) when that would pass the limit.
  bool reserve(const std::string& host, std::size_t lane);
  void release(const std::string& host, std::size_t lane);
  // The I/O thread that holds an idle connection to `host`, if one does.
  std::optional<std::size_t> holder(const std::string& host);

 private:
  struct Host {
    std::size_t total = 0;
    std::array<std::size_t, kMaxIoThreads> by_lane{};
  };
  // Starts afresh in a process other than the one that made the counts.
  void renew_if_forked();

  const std::size_t limit_;
  std::atomic<std::uint64_t> generation_;
  std::mutex mu_;
  std::unordered_map<std::string, Host> hosts_;
};

// What the guards know of one transfer's connection; kept in the transfer.
struct TransferConn {
  // Times its request was let out (the pre-request callback said yes): from
  // the first one on, the request may have reached the server.
  int writes = 0;
  // The pooled connection libcurl picked had bytes no request asked for (or
  // had closed): nothing was written, and the transfer starts again once,
  // on a new connection.
  bool restart = false;
  bool restarted = false;
  // A place among the idle connections of its host is held for it.
  bool keep_counted = false;
  // The connection its request was last let out on, which opening of that
  // descriptor number it was, and which request written on it.
  curl_socket_t sock = CURL_SOCKET_BAD;
  std::uint64_t gen = 0;
  std::uint64_t write_no = 0;
  // For plain HTTP: the bytes libcurl had taken from that connection's
  // kernel queue when the request was let out (none known: no count).
  std::optional<std::uint64_t> taken_at_write;
  // Bytes of the answer libcurl handed to the callbacks since then.
  std::uint64_t delivered = 0;
  // For a libcurl that may drop bytes of a head (CurlQuirks::drops_counted),
  // on plain HTTP: the same count, for ConnGuard::taken_unseen.
  std::optional<std::uint64_t> taken_base;
  // The server's FIN had come when the request was let out (a server that
  // answered and closed at once): it is among those counts already.
  bool fin_at_write = false;
  // What the kernel still held when libcurl closed the connection, where
  // those bytes provably continue the answer right after `delivered`.
  std::optional<std::string> kernel_rest;
  // For a libcurl that reads a connection before it closes it
  // (CurlQuirks::drains_at_close): what the kernel held when the request
  // was let out, on a connection that was to get no more bytes (the
  // server's FIN or a reset was in): the whole of an answer given before
  // the request, provided libcurl handed over none of it.
  std::optional<std::string> queued_at_write;
};

class ConnGuard {
 public:
  enum class Verdict { Write, Refuse, Restart };

  // A descriptor was opened for a connection to `peer`: which opening of
  // that number it is.
  std::uint64_t opened(curl_socket_t s, const sockaddr* peer);
  // The descriptor is closed (or its number opened anew): an idle place it
  // held is given back, and it leaves the port index.
  void closed(curl_socket_t s);
  // libcurl asked to watch it: its local port is indexed.
  void watched(curl_socket_t s);
  bool owned(curl_socket_t s) const;
  std::uint64_t gen_of(curl_socket_t s) const;

  // The descriptor of one of our connections, from its two ends as libcurl
  // reports them; CURL_SOCKET_BAD when none is known.
  curl_socket_t find(const char* peer_ip, int peer_port, int local_port);
  // How the count of a request's write (TransferConn::taken_at_write) is
  // had: not at all; only where it costs no look at the kernel (a connection
  // libcurl opened for this request and read nothing from counts 0, a pooled
  // one found clean carries the count its last answer ended with); or read
  // from the kernel where it is not free.
  enum class Count : std::uint8_t { None, IfFree, Read };
  // libcurl is about to write the request of a transfer (`conn`, its
  // `method`) on connection `s` (CURL_SOCKET_BAD: not known): `reused` when
  // libcurl took it from the pool, `shared` when another live transfer uses
  // it too (HTTP/2 streams: their frames say whose bytes are whose, so
  // neither the look for unasked bytes nor the byte count applies);
  // `count_bytes` says how the count is had by which the kernel's bytes may
  // later finish its answer (see closing), `count_taken` that its answer's
  // bytes are to be accounted for (see taken_unseen); `untouched` when
  // libcurl opened the connection for this request and read nothing from it
  // (no proxy's handshake): its count is then 0 even while an early answer's
  // bytes keep the kernel's figures moving; `keep_queued` for
  // TransferConn::queued_at_write. Records the write, or says why not.
  Verdict before_write(TransferConn& conn, const std::string& method, curl_socket_t s, bool reused, bool shared,
                       Count count_bytes, bool count_taken = false, bool untouched = false,
                       bool keep_queued = false);
  // What the kernel's count says of the bytes libcurl took from a
  // connection since its request was written.
  struct Unseen {
    enum class Kind : std::uint8_t {
      Counted,  // `bytes` of them are neither shown nor the FIN
      NoCount,  // the kernel cannot tell, and no later moment will (no
                // count at the write, the descriptor closed or opened anew,
                // figures no count can give, or still moving at the last)
      NotYet,   // not now, but a later moment can tell: bytes kept
                // arriving while the figures were read (the count is
                // cumulative: it is read again), or reset, read to its end
                // and its error not yet reported (only reading that error
                // tells whether a FIN came first, and libcurl's next read is
                // owed it; see `last`)
    };
    Kind kind;
    std::uint64_t bytes = 0;
    bool clean() const { return kind == Kind::Counted && bytes == 0; }
  };
  // How many of the bytes libcurl took from the connection of `conn` since
  // its request was written are neither among the `seen` ones nor a FIN
  // that came after the write. `last`: libcurl reads the connection no more
  // (it is being closed, or its transfer ended), so a reset's pending error
  // may be taken to learn whether a FIN came before it, and no later reading
  // comes (never NotYet then).
  Unseen taken_unseen(const TransferConn& conn, std::uint64_t seen, bool last) const;
  // The answer on the connection of `conn` ended with every byte libcurl
  // took from it accounted for: `taken` in all. The next request written on
  // it, once found clean, starts from that count instead of asking the
  // kernel (unless another request was written on it meanwhile).
  void counted_to(const TransferConn& conn, std::uint64_t taken);
  // The final head arrived whole: whether the connection may be kept idle
  // after the transfer (a place is then held for it in `count`).
  static bool may_keep(TransferConn& conn, IdleCount* count, const std::string& host, std::size_t lane);
  // The transfer ended: the place held for it goes to its connection if
  // that is still open, else back to the count.
  void settle(TransferConn& conn, const std::shared_ptr<IdleCount>& count, const std::string& host,
              std::size_t lane);
  // libcurl closes `s`, the connection of a live transfer whose answer is
  // incomplete: keeps what the kernel still holds when it provably follows
  // what libcurl handed over (see TransferConn::kernel_rest).
  void closing(TransferConn& conn, curl_socket_t s);

 private:
  struct Conn {
    bool open = false;
    std::uint16_t local_port = 0;  // host order; 0: not looked up yet
    std::uint16_t peer_port = 0;   // host order, as the socket was opened for
    std::uint64_t gen = 0;
    // Requests written on it so far, and what libcurl had taken from it when
    // the answer to the last one ended, where every byte of that answer was
    // counted (see counted_to).
    std::uint64_t writes = 0;
    std::optional<std::uint64_t> taken;
    // Idle in its pool and counted there (a client with an idle limit).
    std::shared_ptr<IdleCount> idle;
    std::string idle_host;
    std::size_t idle_lane = 0;
  };
  Conn& at(curl_socket_t s);
  void index_port(curl_socket_t s, Conn& c);
  void unindex_port(curl_socket_t s, Conn& c);
  // Gives back the idle place the connection holds, if any.
  static void unidle(Conn& c);

  std::vector<Conn> conns_;  // indexed by descriptor
  std::uint64_t openings_ = 0;
  // Our open descriptors by their local port (several connections to
  // different peers may share one).
  std::unordered_multimap<std::uint16_t, curl_socket_t> by_port_;
};

}  // namespace velmora::http::detail
