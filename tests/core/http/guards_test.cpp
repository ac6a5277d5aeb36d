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

// A request without a body (a libcurl that reads a connection as it closes
// it takes only counts that cost nothing for it), whose server answers after
// the write and closes: what the kernel holds at the close is the whole
// answer exactly when libcurl opened the connection for the request and
// took nothing of it since.
struct Road {
  const char* name;
  bool untouched;       // opened for the request, nothing read before the write
  int taken_meanwhile;  // what libcurl read and dropped as it closed it
  bool answered;
};

class FreeCount : public testing::TestWithParam<Road> {};

TEST_P(FreeCount, TheCloseReadsTheAnswerOnlyWhereNothingWasTaken) {
  const Road& road = GetParam();
  Pair p;
  ASSERT_GE(p.server, 0);
  ConnGuard guard;
  guard.opened(p.client, reinterpret_cast<const sockaddr*>(&p.peer));
  TransferConn conn;
  ASSERT_EQ(guard.before_write(conn, "GET", p.client, false, false, ConnGuard::Count::IfFree, false, road.untouched,
                               true),
            ConnGuard::Verdict::Write);
  EXPECT_EQ(conn.taken_at_write, road.untouched ? std::optional<std::uint64_t>(0) : std::nullopt);
  EXPECT_FALSE(conn.queued_at_write);  // nothing was in at the write
  ASSERT_EQ(send(p.server, kAnswer.data(), kAnswer.size(), 0), static_cast<ssize_t>(kAnswer.size()));
  shutdown(p.server, SHUT_WR);
  ASSERT_TRUE(p.queued(static_cast<int>(kAnswer.size())));
  std::string dropped(static_cast<std::size_t>(road.taken_meanwhile), '\0');
  if (road.taken_meanwhile > 0) {
    ASSERT_EQ(recv(p.client, dropped.data(), dropped.size(), 0), road.taken_meanwhile);
  }
  guard.closing(conn, p.client);
  EXPECT_EQ(conn.kernel_rest, road.answered ? std::optional<std::string>(kAnswer) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Roads, FreeCount,
                         testing::Values(Road{"closed_unread", true, 0, true},
                                         Road{"a_byte_drained", true, 1, false},
                                         Road{"drained", true, 20, false},
                                         Road{"read_before_the_write", false, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace velmora::http::detail
