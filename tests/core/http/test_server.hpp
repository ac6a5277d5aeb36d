// A small scripted HTTP/1.1 server on 127.0.0.1 for the transport tests:
// one thread per connection, optional TLS, keep-alive, and hooks to stall.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsrv {

// One parsed request. Header names are lower-cased as they are read, so header() must be asked
// with a lower-case name. It returns the first match, or nullptr if there is none.
struct Request {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  std::size_t head_size = 0;  // bytes of the head, its blank line included
  const std::string* header(const std::string& n) const {
    for (auto& h : headers)
      if (h.first == n) return &h.second;
    return nullptr;
  }
};

// Wraps one accepted socket, plus an SSL object when TLS is on. buf_ keeps bytes read past the
// current request, so keep-alive requests that arrive together are split correctly. stop_ makes
// reads and waits give up once the server is being destroyed.
class Conn {
 public:
  Conn(int fd, SSL* ssl, const std::atomic<bool>& stop) : fd_(fd), ssl_(ssl), stop_(stop) {}
  bool send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // Writes may be partial, so the loop resumes at off. MSG_NOSIGNAL keeps a vanished peer from
      // raising SIGPIPE on plain sockets.
      long n = ssl_ ? SSL_write(ssl_, s.data() + off, static_cast<int>(s.size() - off))
                    : ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Sends a whole response with Content-Length.
  bool respond(int status, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // The reason phrase is always X, whatever the status.
    std::string s = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (auto& h : headers) s += h.first + ": " + h.second + "\r\n";
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return send(s);
  }
  // Ends what the server sends (the peer reads end of file); the connection
  // closes once the peer closes its end.
  void hang_up() { ::shutdown(fd_, SHUT_WR); }
  // Waits until the peer closes the connection (true) or `max` passes.
  bool wait_peer_close(std::chrono::milliseconds max) {
    auto end = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < end && !stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Polling in 50 ms slices lets the loop see the deadline and the stop flag. Any byte the
      // peer sends is read and dropped.
      if (::poll(&p, 1, 50) > 0) {
        char c;
        long n = ssl_ ? SSL_read(ssl_, &c, 1) : ::recv(fd_, &c, 1, 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }
  // Reads one request; false on EOF or stop.
  bool read_request(Request& r) {
    std::size_t hdr_end;
    // Reads until a whole head is buffered. Bytes after the blank line stay in buf_ as the start
    // of the body or of the next request.
    while ((hdr_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    std::string head = buf_.substr(0, hdr_end);
    buf_.erase(0, hdr_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    // The method runs up to the first space, and the target runs from there to the last space,
    // just before the version.
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    r = Request{};
    r.head_size = hdr_end + 4;
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    std::size_t clen = 0;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      pos = e + 2;
      auto c = h.find(':');
      // Header lines without a colon are skipped rather than refused.
      if (c == std::string::npos) continue;
      std::string n = h.substr(0, c), v = h.substr(c + 1);
      for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      // Content-Length is the only body framing read. If the header is repeated, the last value
      // wins.
      if (n == "content-length") clen = std::stoul(v);
      r.headers.emplace_back(n, v);
    }
    // Waits for the whole body. Bytes past clen stay buffered for the next request.
    while (buf_.size() < clen)
      if (!fill()) return false;
    r.body = buf_.substr(0, clen);
    buf_.erase(0, clen);
    return true;
  }

 private:
  // Appends one read's bytes to buf_ and returns false on stop, poll error, end of file or read
  // error. TLS may already hold decrypted bytes that poll cannot see, so SSL_pending skips the
  // poll in that case. The 100 ms poll slices let the stop flag be checked.
  bool fill() {
    char tmp[16384];
    for (;;) {
      if (stop_) return false;
      if (!(ssl_ && SSL_pending(ssl_) > 0)) {
        pollfd p{fd_, POLLIN, 0};
        int pr = ::poll(&p, 1, 100);
        if (pr == 0) continue;
        if (pr < 0) return false;
      }
      long n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }
  int fd_;
  SSL* ssl_;
  // A reference to the server's flag, so a Conn must not outlive its Server.
  const std::atomic<bool>& stop_;
  std::string buf_;
};

using Handler = std::function<void(Conn&, const Request&)>;

// Binds a loopback port at construction and starts accepting at once. Each connection gets its own
// thread, which runs the handler once per request until reading ends. Requests are recorded in
// arrival order for requests() to return.
class Server {
 public:
  explicit Server(Handler h, SSL_CTX* tls = nullptr) : handler_(std::move(h)), tls_(tls) {
    ::signal(SIGPIPE, SIG_IGN);  // TLS writes to a peer that went away
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4096);
    // The address still holds port 0, so the kernel picked a port, and getsockname reads it back.
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    // Setting stop_ first ends the accept loop and makes Conn reads and waits return within their
    // poll intervals, so the joins can finish.
    stop_ = true;
    acceptor_.join();
    ::close(lfd_);
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Counts every accepted socket, including those whose TLS handshake then fails.
  int connections() const { return accepted_; }
  int peer_closed() const { return peer_closed_; }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return reqs_;
  }
  void note_peer_closed() { ++peer_closed_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++accepted_;
      std::lock_guard lock(mu_);
      // std::list keeps each thread object in place as more are added. They are joined only in the
      // destructor.
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      // A failed handshake closes the socket without counting a peer close.
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    Conn c(fd, ssl, stop_);
    Request r;
    while (c.read_request(r)) {
      {
        std::lock_guard lock(mu_);
        reqs_.push_back(r);
      }
      handler_(c, r);
    }
    // Counts connections whose reading ended while the server was still running, usually because
    // the peer closed.
    if (!stop_) ++peer_closed_;
    if (ssl) SSL_free(ssl);
    ::close(fd);
  }

  Handler handler_;
  SSL_CTX* tls_;
  int lfd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, peer_closed_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::thread> conns_;
  std::vector<Request> reqs_;
};

}  // namespace testsrv
