// The idle count per host: held to its limit across I/O threads, telling
// which thread holds a host's idle connection, and starting at zero in the
// child of a fork().
#include "core/http/guards.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace velmora::http::detail
