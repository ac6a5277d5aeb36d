#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "core/runtime/async_mutex.hpp"
#include "core/runtime/runtime.hpp"

namespace velmora::rt {
namespace {

// Runs posted jobs only when the test asks, so that the moments between a
// hand-over and the wake-up can be examined.
struct ManualExecutor final : Executor {
  std::mutex mu;
  std::deque<Job*> jobs;
  void post_batch(Job* first, Job*, std::size_t count) noexcept override {
    std::lock_guard lock(mu);
    Job* j = first;
    for (std::size_t i = 0; i < count && j != nullptr; ++i, j = j->next) jobs.push_back(j);
  }
  void run_all() {
    for (;;) {
      Job* j = nullptr;
      {
        std::lock_guard lock(mu);
        if (jobs.empty()) return;
        j = jobs.front();
        jobs.pop_front();
      }
      j->run(j);
    }
  }
};

// A root coroutine driven by hand; its frame stays until destroyed.
struct Root {
  struct promise_type : PromiseBase {
    Root get_return_object() noexcept {
      return Root{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> h;
};

Root take_and_log(AsyncMutex& m, std::vector<int>& log, int id) {
  AsyncLockGuard guard = co_await m.lock();
  EXPECT_TRUE(guard.owns_lock());
  log.push_back(id);
}

// One waiter: its operation state (token, executor) and its frame.
struct Waiter {
  OpState state;
  std::coroutine_handle<Root::promise_type> h;
  bool dropped = false;  // destroyed by its operation's cancellation

  ~Waiter() {
    if (!dropped && h) h.destroy();
  }
};

std::unique_ptr<Waiter> start(AsyncMutex& m, ManualExecutor& ex, std::vector<int>& log, int id,
                              bool cancelled_before = false) {
  auto w = std::make_unique<Waiter>();
  w->h = take_and_log(m, log, id).h;
  w->state.token = std::make_shared<CancelToken>();
  w->state.root = w->h;
  w->state.executor = &ex;
  w->h.promise().op = &w->state;
  if (cancelled_before) w->state.token->cancel();
  w->h.resume();  // runs to the lock
  return w;
}

TEST(AsyncMutex, FreeMutexIsTakenWithoutSuspending) {
  AsyncMutex m;
  ManualExecutor ex;
  std::vector<int> log;
  auto a = start(m, ex, log, 1);
  EXPECT_TRUE(a->h.done());
  EXPECT_EQ(log, std::vector<int>{1});
  EXPECT_FALSE(m.locked());  // the guard died with the body
  EXPECT_TRUE(ex.jobs.empty());
}

TEST(AsyncMutex, WaitersGetThePermitInArrivalOrder) {
  AsyncMutex m;
  ManualExecutor ex;
  std::vector<int> log;
  AsyncLockGuard held = m.try_lock();
  ASSERT_TRUE(held.owns_lock());
  EXPECT_FALSE(m.try_lock().owns_lock());
  std::vector<std::unique_ptr<Waiter>> ws;
  for (int i = 1; i <= 3; ++i) ws.push_back(start(m, ex, log, i));
  EXPECT_EQ(m.waiting(), 3u);
  EXPECT_TRUE(log.empty());
  held.unlock();
  EXPECT_TRUE(m.locked());  // handed over, not freed
  ex.run_all();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(m.locked());
  EXPECT_EQ(m.waiting(), 0u);
}

// How the first of two waiters is cancelled, and whether the permit still
// reaches the second one.
enum class CancelAt { WhileQueued, AfterHandOver, BeforeAsking };

const char* name_of(CancelAt at) {
  switch (at) {
    case CancelAt::WhileQueued: return "WhileQueued";
    case CancelAt::AfterHandOver: return "AfterHandOver";
    case CancelAt::BeforeAsking: return "BeforeAsking";
  }
  return "?";
}
void PrintTo(CancelAt at, std::ostream* os) { *os << name_of(at); }

class AsyncMutexCancel : public ::testing::TestWithParam<CancelAt> {};

TEST_P(AsyncMutexCancel, CancelledWaiterNeverKeepsThePermit) {
  AsyncMutex m;
  ManualExecutor ex;
  std::vector<int> log;
  AsyncLockGuard held = m.try_lock();
  auto a = start(m, ex, log, 1, GetParam() == CancelAt::BeforeAsking);
  auto b = start(m, ex, log, 2);
  a->dropped = true;
  switch (GetParam()) {
    case CancelAt::WhileQueued:
      EXPECT_EQ(m.waiting(), 2u);
      a->state.token->cancel();
      EXPECT_EQ(m.waiting(), 1u);  // left the queue at once
      ex.run_all();                // its wake-up drops it
      held.unlock();
      break;
    case CancelAt::AfterHandOver:
      held.unlock();  // the permit goes to 1, whose wake-up is pending
      a->state.token->cancel();
      break;
    case CancelAt::BeforeAsking:
      EXPECT_EQ(m.waiting(), 1u);  // 1 never joined the queue
      ex.run_all();
      held.unlock();
      break;
  }
  ex.run_all();
  EXPECT_EQ(log, std::vector<int>{2});
  EXPECT_TRUE(b->h.done());
  EXPECT_FALSE(m.locked());
  EXPECT_EQ(m.waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, AsyncMutexCancel,
                         ::testing::Values(CancelAt::WhileQueued, CancelAt::AfterHandOver,
                                           CancelAt::BeforeAsking),
                         [](const auto& info) { return std::string(name_of(info.param)); });

Task<void> critical(AsyncMutex& m, std::atomic<int>& inside, int& counter, bool& overlap) {
  for (int i = 0; i < 50; ++i) {
    AsyncLockGuard guard = co_await m.lock();
    if (inside.fetch_add(1) != 0) overlap = true;
    ++counter;  // plain int: only safe under the permit
    inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, ExcludesTasksOnTheWorkerPool) {
  AsyncMutex m;
  std::atomic<int> inside{0};
  int counter = 0;
  bool overlap = false;
  constexpr int kTasks = 32;
  std::vector<std::promise<void>> done(kTasks);
  std::vector<std::future<void>> finished;
  for (auto& p : done) finished.push_back(p.get_future());
  for (int t = 0; t < kTasks; ++t) {
    auto body = [](AsyncMutex& m, std::atomic<int>& inside, int& counter, bool& overlap,
                   std::promise<void>* p) -> Task<void> {
      co_await critical(m, inside, counter, overlap);
      p->set_value();
    };
    spawn(body(m, inside, counter, overlap, &done[t]));
  }
  for (auto& f : finished) f.wait();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, kTasks * 50);
  EXPECT_FALSE(m.locked());
}

}  // namespace
}  // namespace velmora::rt

// The child of a fork() has none of the parent's tasks: a permit the parent
// held at the fork is free in the child, and still held in the parent.
namespace velmora::rt {
namespace {

TEST(AsyncMutexFork, PermitHeldAtTheForkIsFreeInTheChild) {
  AsyncMutex m;
  AsyncLockGuard held = m.try_lock();
  ASSERT_TRUE(m.locked());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    AsyncLockGuard mine = m.try_lock();
    const bool ok = m.locked() && mine.owns_lock() && m.waiting() == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(m.try_lock().owns_lock());
}

}  // namespace
}  // namespace velmora::rt
