// The process-wide runtime: a pool of worker threads (one per CPU the process
// may use, rt::usable_cpus) that runs operations, and the spawning of root
// tasks with cancellation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime/task.hpp"

namespace velmora::rt {

// Work a worker defers to the end of the jobs it is running now (before it
// looks for more work or sleeps): lets a batch of jobs share one hand-over
// to another thread. The owner keeps the node alive until `run` was called.
struct BatchHook {
  BatchHook* next = nullptr;
  void (*run)(BatchHook*) = nullptr;
  bool queued = false;
};

// How many fork()s separate this process from the one that loaded the SDK
// (0 there; a child starts at its parent's count + 1). What an earlier
// generation made (threads, locks, connection pools, wake-up descriptors)
// belongs to threads this process does not have: it is left alone, leaked
// on purpose, and made afresh.
std::uint64_t process_generation() noexcept;

class Runtime final : public Executor {
 public:
  // The process-wide runtime, built on first use (and again on first use in
  // the child of a fork()). Throws std::system_error when its threads
  // cannot be started (a later call tries again).
  static Runtime& get();

  // Queues an intrusive job; never blocks on work.
  void post(Job* job) noexcept;
  // Queues a chain of jobs linked by `next` (one lock and at most one
  // wake-up for the whole batch).
  void post_batch(Job* first, Job* last, std::size_t count) noexcept override;
  // Convenience: queues a callable (one allocation).
  void post(std::function<void()> fn);

  std::size_t worker_count() const noexcept { return workers_.size(); }
  // True on one of this runtime's worker threads, and on any thread while
  // it runs jobs through run_here.
  static bool on_worker() noexcept;
  // Runs a chain of jobs (linked by `next`) on the calling thread, as a
  // worker runs the jobs it took: what they hand on through at_batch_end is
  // handed on once, when all of them are done. For a runtime thread that
  // has the jobs' input at hand (an I/O thread with a small response).
  static void run_here(Job* first) noexcept;
  // On a worker: runs `h` once the jobs this worker took are done (a hook
  // already queued is not queued twice). Elsewhere: runs it at once.
  static void at_batch_end(BatchHook* h) noexcept;

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  struct Worker;
  Runtime();
  ~Runtime() = default;  // never destroyed: the threads live until exit
  void worker_loop(Worker& self);
  // Under mu_: the worker to wake for newly queued work, if one should be.
  Worker* pick_sleeper() noexcept;

  std::mutex mu_;
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  std::size_t queued_ = 0;              // jobs in the queue
  std::atomic<bool> has_work_{false};   // queued_ != 0, for spinning workers
  std::size_t spinning_ = 0;            // workers polling before they sleep
  std::size_t waking_ = 0;              // woken, not yet back at the queue
  Worker* sleepers_ = nullptr;          // asleep, most recently parked first
  std::vector<Worker*> workers_;
};

// The executor that resumes `op` (the worker pool unless the operation was
// started on another one).
// One pause of a spinning thread (lets the sibling hyper-thread run).
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

inline Executor& executor_of(const OpState* op) {
  if (op != nullptr && op->executor != nullptr) return *op->executor;
  return Runtime::get();
}

// Resumes `h` on its operation's executor unless the operation it belongs to has been
// cancelled, in which case the whole operation is dropped instead. The job
// node must stay alive until then (embed it in the suspended frame).
struct ResumeJob : Job {
  std::coroutine_handle<> handle;
  OpState* op = nullptr;
  CancelHook* hook = nullptr;  // unregistered from the token before resuming

  ResumeJob() { run = &ResumeJob::fire; }
  static void fire(Job* j) noexcept {
    auto* self = static_cast<ResumeJob*>(j);
    OpState* op = self->op;
    if (op != nullptr && op->token) {
      if (self->hook != nullptr) op->token->clear_hook(self->hook);
      if (op->token->cancelled()) {
        op->drop();
        return;
      }
    }
    self->handle.resume();
  }
};

namespace detail {

// The root frame of a spawned operation. Starts suspended; destroys itself
// when its body ends; its promise holds the operation's OpState.
struct RootTask {
  struct promise_type : PromiseBase {
    OpState state;
    ResumeJob start;
    RootTask get_return_object() noexcept {
      return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> h;
};

RootTask root_body(Task<void> task);

std::string panic_text(std::exception_ptr e);

template <class T, class Done, class Panic>
Task<void> operation_body(Task<Result<T>> op, std::shared_ptr<CancelToken> token, Done on_done,
                          Panic on_panic) {
  std::exception_ptr failure;
  try {
    Result<T> r = co_await std::move(op);
    if (token && token->cancelled()) co_return;
    on_done(std::move(r));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (token && token->cancelled()) co_return;
  on_panic(panic_text(failure));
}

}  // namespace detail

// Starts `task` as a root operation on a worker. The task and every task it
// awaits share `token` (may be null: not cancellable). A cancelled operation
// is dropped (its frames destroyed, never resumed) at its next wake-up.
// An exception escaping `task` terminates the process; use spawn_operation
// to observe failures.
void spawn(Task<void> task, std::shared_ptr<CancelToken> token = nullptr);

// Runs `op` as a root operation and hands its outcome to `on_done` on a
// worker thread, exactly once, unless the operation was cancelled:
//  - if `token` is cancelled before `op` finishes, the operation is dropped
//    at its next wake-up and neither callback is called;
//  - `token` is checked once more right after `op` finishes; when it is
//    cancelled by then, neither callback is called;
//  - a cancel() after that check has no effect (the callback runs).
// When no callback is called, both are destroyed on a worker thread.
// `on_panic` receives the text of an exception that escaped `op`.
template <class T, class Done, class Panic>
void spawn_operation(Task<Result<T>> op, std::shared_ptr<CancelToken> token, Done on_done,
                     Panic on_panic) {
  auto t = token;
  spawn(detail::operation_body<T>(std::move(op), std::move(t), std::move(on_done),
                                  std::move(on_panic)),
        std::move(token));
}

// As spawn, but the root operation is only prepared: nothing runs until the
// returned job is queued with Runtime::post or post_batch (which must
// happen, or the operation's frames are never released). Lets a caller
// start several operations with one hand-over.
Job* prepare(Task<void> task, std::shared_ptr<CancelToken> token);

// spawn_operation, prepared only (see prepare).
template <class T, class Done, class Panic>
Job* prepare_operation(Task<Result<T>> op, std::shared_ptr<CancelToken> token, Done on_done,
                       Panic on_panic) {
  auto t = token;
  return prepare(detail::operation_body<T>(std::move(op), std::move(t), std::move(on_done),
                                           std::move(on_panic)),
                 std::move(token));
}

// Blocks the calling thread until `task` has finished on the runtime and
// returns its value. For tests, tools and benchmarks; never call it on a
// worker thread.
template <class T>
T block_on(Task<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  auto body = [](Task<T> t, std::promise<T>* p) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p->set_value();
      } else {
        p->set_value(co_await std::move(t));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  spawn(body(std::move(task), &done));
  return fut.get();
}

}  // namespace velmora::rt
