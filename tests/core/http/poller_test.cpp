// The I/O thread's readiness source and wake-up descriptor, whichever
// backend this build chose (epoll, or poll() with VELMORA_IO_BACKEND=poll).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/http/poller.hpp"
#include "core/runtime/wake.hpp"

namespace velmora::http::detail {
namespace {

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

int wait_now(Poller& p, Poller::Event* out, int max = 8) { return p.wait(out, max, 0); }

TEST(Poller, ReportsWhatIsWatchedUntilRemoved) {
  Poller p;
  ASSERT_TRUE(p.ok());
  SocketPair s;
  ASSERT_GE(s.a, 0);
  Poller::Event ev[8];
  ASSERT_TRUE(p.set(s.a, Poller::kIn, false));
  EXPECT_EQ(wait_now(p, ev), 0);  // nothing to read yet
  ASSERT_EQ(write(s.b, "x", 1), 1);
  ASSERT_EQ(wait_now(p, ev), 1);
  EXPECT_EQ(ev[0].fd, s.a);
  EXPECT_TRUE(ev[0].events & Poller::kIn);
  EXPECT_EQ(wait_now(p, ev), 1);  // level-triggered: still unread
  // Interest changed to writable only; a stale "not in the set" belief is
  // mended by trying the other operation.
  ASSERT_TRUE(p.set(s.a, Poller::kOut, false));
  ASSERT_EQ(wait_now(p, ev), 1);
  EXPECT_TRUE(ev[0].events & Poller::kOut);
  EXPECT_FALSE(ev[0].events & Poller::kIn);
  p.remove(s.a);
  EXPECT_EQ(wait_now(p, ev), 0);
  p.remove(s.a);  // twice is harmless
}

TEST(Poller, PeerHangupIsReportedAndClosedDescriptorsAreForgotten) {
  Poller p;
  Poller::Event ev[8];
  {
    SocketPair s;
    ASSERT_TRUE(p.set(s.a, Poller::kIn, false));
    close(s.b);
    s.b = -1;
    ASSERT_EQ(wait_now(p, ev), 1);
    EXPECT_TRUE(ev[0].events & (Poller::kIn | Poller::kHup));
    p.remove(s.a);
  }
  EXPECT_EQ(wait_now(p, ev), 0);
}

TEST(Poller, ADescriptorRemovedBeforeItsCloseIsSilentWhileAnotherHolderKeepsTheFile) {
  // A fork() child holds a copy of every socket: closing ours alone leaves
  // an epoll registration that reports the file on every wait.
  Poller p;
  Poller::Event ev[8];
  SocketPair s;
  ASSERT_TRUE(p.set(s.a, Poller::kIn, false));
  const int copy = dup(s.a);
  ASSERT_GE(copy, 0);
  p.remove(s.a);
  close(s.a);
  s.a = -1;
  close(s.b);
  s.b = -1;
  EXPECT_EQ(wait_now(p, ev), 0);
  close(copy);
}

TEST(Poller, ManyReadyDescriptorsAreAllReportedOverSeveralWaits) {
  Poller p;
  SocketPair pairs[5];
  for (auto& s : pairs) {
    ASSERT_TRUE(p.set(s.a, Poller::kIn, false));
    ASSERT_EQ(write(s.b, "x", 1), 1);
  }
  bool seen[5] = {};
  Poller::Event ev[2];
  for (int round = 0; round < 5; ++round) {
    const int n = wait_now(p, ev, 2);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < 5; ++k)
        if (ev[i].fd == pairs[k].a) seen[k] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);
}

TEST(WakeFd, SignalsCoalesceAndDrainClearsThem) {
  rt::WakeFd w;
  ASSERT_GE(w.fd(), 0);
  Poller p;
  ASSERT_TRUE(p.set(w.fd(), Poller::kIn, false));
  Poller::Event ev[4];
  EXPECT_EQ(wait_now(p, ev), 0);
  for (int i = 0; i < 1000; ++i) w.signal();
  ASSERT_EQ(wait_now(p, ev), 1);
  EXPECT_EQ(ev[0].fd, w.fd());
  w.drain();
  EXPECT_EQ(wait_now(p, ev), 0);
  w.drain();  // nothing pending: returns at once
  w.signal();
  EXPECT_EQ(wait_now(p, ev), 1);
}

}  // namespace
}  // namespace velmora::http::detail
