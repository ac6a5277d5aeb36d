/*
 * Checks the coroutine Task type and spawn_operation. Plain Tasks are driven with block_on to
 * check returned values, long await chains, exceptions and moves. spawn_operation is checked three
 * ways: the result reaches its callback on a worker thread, an exception's text reaches on_panic,
 * and a cancelled operation runs neither callback. Parked is an awaiter that suspends until its
 * token is cancelled. It registers itself as the token's cancel hook and wakes by posting its
 * ResumeJob to the runtime, so cancelling ends a suspended chain from outside.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/runtime/runtime.hpp"

namespace velmora::rt {
namespace {

using namespace std::chrono_literals;

Task<int> leaf(int v) { co_return v; }

// Each level adds 1 around one nested await, so deep(1000) has 1000 frames in flight at once and
// must return 1000.
Task<int> deep(int n) {
  if (n == 0) co_return 0;
  co_return 1 + co_await deep(n - 1);
}

// Throws before its first result, so the exception has to travel out of the coroutine and be
// rethrown by block_on.
Task<int> thrower() {
  throw std::runtime_error("boom");
  co_return 0;
}

// Awaits 2000 separate tasks in one frame, each giving 1, so the sum checks that every await was
// resumed exactly once.
Task<int> sum_of_leaves() {
  int s = 0;
  for (int i = 0; i < 2000; ++i) s += co_await leaf(1);
  co_return s;
}

TEST(Task, AwaitsValuesChainsAndExceptions) {
  EXPECT_EQ(block_on(leaf(7)), 7);
  EXPECT_EQ(block_on(deep(1000)), 1000);
  EXPECT_EQ(block_on(sum_of_leaves()), 2000);
  EXPECT_THROW(block_on(thrower()), std::runtime_error);
  Task<int> never = leaf(1);  // never started: destroyed without running
  // Moving transfers the coroutine, so only the destination stays valid.
  Task<int> moved = std::move(never);
  EXPECT_TRUE(moved.valid());
  EXPECT_FALSE(never.valid());
}

// Parks the operation until released; registers a hook like the transport.
struct Parked final : CancelHook {
  Parked(std::promise<void>* p, std::atomic<bool>* s) : parked(p), cancelled_seen(s) {}
  std::promise<void>* parked;
  std::atomic<bool>* cancelled_seen;
  // The job that resumes this coroutine; it sits in the awaiter, which the language keeps in the
  // coroutine frame while it is suspended.
  ResumeJob job;
  // Called through the token when it is cancelled; posting the job is the only wake-up, because
  // nothing else ever resumes a Parked await.
  void on_cancel() noexcept override {
    cancelled_seen->store(true);
    Runtime::get().post(&job);  // the wake-up that ends the operation
  }
  // Never ready, so every co_await of Parked suspends.
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    // The job is filled in before the hook is registered, because once set_hook accepts, on_cancel
    // may post this job from another thread.
    job.handle = h;
    job.op = h.promise().op;
    job.hook = this;
    // When set_hook refuses the hook, the job is posted at once, so the coroutine is not left
    // suspended with nothing to wake it.
    if (!job.op->token->set_hook(this)) Runtime::get().post(&job);
    // Signalled only after the hook decision, so the test cancels only once cancellation can reach
    // this awaiter.
    parked->set_value();
  }
  void await_resume() const noexcept {}
};

// Each frame below holds one Tracker, so the destroyed count shows how many frames were torn down.
struct Tracker {
  std::atomic<int>* destroyed;
  ~Tracker() { ++*destroyed; }
};

Task<Result<int>> child(std::promise<void>* parked, std::atomic<bool>* seen, std::atomic<int>* destroyed) {
  Tracker t{destroyed};
  co_await Parked(parked, seen);
  co_return 1;
}

// Awaits child so that cancelling must destroy a two-frame chain, and the count reaches 2 only if
// both go.
Task<Result<int>> parent(std::promise<void>* parked, std::atomic<bool>* seen, std::atomic<int>* destroyed) {
  Tracker t{destroyed};
  co_return co_await child(parked, seen, destroyed);
}

TEST(SpawnOperation, DeliversOnAWorkerOrDropsWhenCancelled) {
  // Delivered.
  std::promise<std::pair<int, bool>> got;
  // The lambda coroutine returns 21 * 2 = 42; the callback also records whether it ran on a
  // runtime worker thread.
  spawn_operation<int>(
      [](int v) -> Task<Result<int>> { co_return v * 2; }(21), std::make_shared<CancelToken>(),
      [&](Result<int>&& r) { got.set_value({r.value(), Runtime::on_worker()}); }, [](std::string) {});
  auto [v, on_worker] = got.get_future().get();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(on_worker);

  // A panic reaches on_panic with its text.
  std::promise<std::string> panic;
  // A null token is accepted here; the thrown message must reach on_panic unchanged.
  spawn_operation<int>(
      []() -> Task<Result<int>> {
        throw std::runtime_error("bad state");
        co_return 0;
      }(),
      nullptr, [](Result<int>&&) {}, [&](std::string t) { panic.set_value(t); });
  EXPECT_EQ(panic.get_future().get(), "bad state");

  // Cancelled while parked: the whole chain is destroyed, no callback runs.
  std::promise<void> parked;
  std::atomic<bool> seen{false};
  std::atomic<int> destroyed{0}, calls{0};
  auto token = std::make_shared<CancelToken>();
  spawn_operation<int>(
      parent(&parked, &seen, &destroyed), token, [&](Result<int>&&) { ++calls; },
      [&](std::string) { ++calls; });
  // Waits until Parked has registered its hook, so the cancel below goes through on_cancel rather
  // than racing the suspend.
  parked.get_future().wait();
  token->cancel();
  token->cancel();  // idempotent
  // Teardown happens on a worker, so this polls up to 500 × 2 ms, about one second, for both
  // frames to be destroyed.
  for (int i = 0; i < 500 && destroyed < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(seen);
  EXPECT_EQ(destroyed, 2);
  // Neither the result callback nor on_panic may run for a cancelled operation.
  EXPECT_EQ(calls, 0);

  // Cancelled before it starts: never runs.
  std::atomic<bool> ran{false};
  auto early = std::make_shared<CancelToken>();
  // Cancelled before spawn_operation sees it, so the coroutine body must never start.
  early->cancel();
  spawn_operation<int>(
      [](std::atomic<bool>* r) -> Task<Result<int>> {
        r->store(true);
        co_return 1;
      }(&ran),
      early, [&](Result<int>&&) { ++calls; }, [&](std::string) { ++calls; });
  // A fixed wait, since there is no event to wait for when nothing should happen.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace velmora::rt
