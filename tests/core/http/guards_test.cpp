// The idle count per host: held to its limit across I/O threads, telling
// which thread holds a host's idle connection, and starting at zero in the
// child of a fork().
#include "core/http/guards.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace velmora::http::detail {
namespace {

TEST(IdleCount, HoldsItsLimitPerHostAcrossThreads) {
  IdleCount c(2);
  EXPECT_TRUE(c.reserve("http://a:80", 0));
  EXPECT_TRUE(c.reserve("http://a:80", 2));
  EXPECT_FALSE(c.reserve("http://a:80", 1));
  EXPECT_TRUE(c.reserve("http://b:80", 1));  // another host counts apart
  c.release("http://a:80", 0);
  EXPECT_TRUE(c.reserve("http://a:80", 1));
}

TEST(IdleCount, NamesTheThreadThatHoldsAnIdleConnection) {
  IdleCount c(4);
  EXPECT_EQ(c.holder("http://a:80"), std::nullopt);
  ASSERT_TRUE(c.reserve("http://a:80", 2));
  EXPECT_EQ(c.holder("http://a:80"), 2u);
  EXPECT_EQ(c.holder("http://b:80"), std::nullopt);
  c.release("http://a:80", 2);
  EXPECT_EQ(c.holder("http://a:80"), std::nullopt);
  // A release for a thread that holds nothing changes nothing.
  ASSERT_TRUE(c.reserve("http://a:80", 1));
  c.release("http://a:80", 0);
  EXPECT_EQ(c.holder("http://a:80"), 1u);
}

TEST(IdleCount, AForkedChildStartsAtZero) {
  IdleCount c(1);
  ASSERT_TRUE(c.reserve("http://a:80", 0));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The parent's idle connection is not the child's: its place is free.
    const bool fresh = !c.holder("http://a:80") && c.reserve("http://a:80", 1);
    _exit(fresh ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(c.reserve("http://a:80", 1));  // the parent's count is unchanged
}

TEST(Guards, MaxWritesByMethod) {
  for (const char* m : {"GET", "HEAD", "PUT", "DELETE"}) EXPECT_EQ(max_writes(m), 2) << m;
  for (const char* m : {"POST", "PATCH", "OPTIONS", "get"}) EXPECT_EQ(max_writes(m), 1) << m;
}

#ifdef __linux__
// A client connection on loopback and the server's end of it.
struct Pair {
  int client = -1;
  int server = -1;
  sockaddr_in peer{};
  Pair() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof peer;
    if (bind(listener, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      close(listener);
      return;
    }
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) server = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  // Waits until the client's kernel holds `n` bytes (with or without the
  // server's FIN after them, the count is the same: a FIN is counted apart).
  bool queued(int n) const {
    for (int i = 0; i < 5000; ++i) {
      int q = 0;
      if (ioctl(client, FIONREAD, &q) == 0 && q == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

const std::string kAnswer = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy";

// A request without a body, written on a connection libcurl opened for it
// (a libcurl that reads a connection as it closes it takes only such free
// counts), whose server answers after the write and closes: what the
// kernel holds at the close is the whole answer exactly when nothing of the
// connection was read meanwhile.
class FreeCount : public testing::TestWithParam<int> {};

TEST_P(FreeCount, TheCloseReadsTheAnswerOnlyWhereNothingWasTaken) {
  const int taken_meanwhile = GetParam();
  Pair p;
  ASSERT_GE(p.server, 0);
  ConnGuard guard;
  guard.opened(p.client, reinterpret_cast<const sockaddr*>(&p.peer));
  TransferConn conn;
  ASSERT_EQ(guard.before_write(conn, "GET", p.client, false, false, ConnGuard::Count::IfFree, false, true, true),
            ConnGuard::Verdict::Write);
  EXPECT_EQ(conn.taken_at_write, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(conn.queued_at_write);  // nothing was in at the write
  ASSERT_EQ(send(p.server, kAnswer.data(), kAnswer.size(), 0), static_cast<ssize_t>(kAnswer.size()));
  shutdown(p.server, SHUT_WR);
  ASSERT_TRUE(p.queued(static_cast<int>(kAnswer.size())));
  // What libcurl would have read and dropped as it closed the connection.
  std::string dropped(static_cast<std::size_t>(taken_meanwhile), '\0');
  if (taken_meanwhile > 0) {
    ASSERT_EQ(recv(p.client, dropped.data(), dropped.size(), 0), taken_meanwhile);
  }
  guard.closing(conn, p.client);
  if (taken_meanwhile == 0) {
    EXPECT_EQ(conn.kernel_rest, std::optional<std::string>(kAnswer));
  } else {
    EXPECT_FALSE(conn.kernel_rest);
  }
}

INSTANTIATE_TEST_SUITE_P(Taken, FreeCount, testing::Values(0, 1, 20));

TEST(FreeCount, NoneWhereLibcurlReadTheConnectionBefore) {
  // A SOCKS proxy's reply, or anything else libcurl read before the write:
  // no count costs nothing there, and the close keeps nothing.
  Pair p;
  ASSERT_GE(p.server, 0);
  ConnGuard guard;
  guard.opened(p.client, reinterpret_cast<const sockaddr*>(&p.peer));
  TransferConn conn;
  ASSERT_EQ(guard.before_write(conn, "GET", p.client, false, false, ConnGuard::Count::IfFree, false, false, true),
            ConnGuard::Verdict::Write);
  EXPECT_FALSE(conn.taken_at_write);
  ASSERT_EQ(send(p.server, kAnswer.data(), kAnswer.size(), 0), static_cast<ssize_t>(kAnswer.size()));
  shutdown(p.server, SHUT_WR);
  ASSERT_TRUE(p.queued(static_cast<int>(kAnswer.size())));
  guard.closing(conn, p.client);
  EXPECT_FALSE(conn.kernel_rest);
}
#endif

}  // namespace
}  // namespace velmora::http::detail
