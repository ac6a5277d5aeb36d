// Lazy C++20 coroutine tasks with symmetric transfer, and the cancellation
// plumbing shared by every task of one root operation.
#pragma once

#include <atomic>
#include <cstddef>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::rt {

// Something in flight that can be abandoned when its operation is cancelled
// (for example an HTTP transfer). Registered on the token while it waits.
class CancelHook {
 public:
  // Called at most once, under the token's lock, from the thread that calls
  // CancelToken::cancel(). Must be quick and must not touch the token.
  virtual void on_cancel() noexcept = 0;

 protected:
  ~CancelHook() = default;
};

// One-shot cancellation signal of one root operation. Shared between the
// party that may cancel (any thread) and the running operation.
class CancelToken {
 public:
  // Idempotent; callable from any thread. Abandons the registered hook, if any.
  void cancel() noexcept {
    std::lock_guard lock(mu_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    if (hook_ != nullptr) {
      CancelHook* h = hook_;
      hook_ = nullptr;
      h->on_cancel();
    }
  }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Registers the one thing the operation is waiting on. Returns false (and
  // registers nothing) when the token is already cancelled.
  bool set_hook(CancelHook* h) noexcept {
    std::lock_guard lock(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) return false;
    hook_ = h;
    return true;
  }
  // Unregisters `h`; after this returns, on_cancel of `h` is not running and
  // will not be called.
  void clear_hook(CancelHook* h) noexcept {
    std::lock_guard lock(mu_);
    if (hook_ == h) hook_ = nullptr;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> cancelled_{false};
  CancelHook* hook_ = nullptr;
};

// An intrusive unit of work. The owner keeps the node alive until `run` has
// been called; `run` receives the node itself.
struct Job {
  Job* next = nullptr;
  void (*run)(Job*) = nullptr;
};

// Where the steps of an operation run after it wakes up: the worker pool
// for every operation of the SDK; tests drive operations by hand through
// their own executor.
class Executor {
 public:
  // Queues a chain of jobs linked by `next`; callable from any thread and
  // never blocks on work.
  virtual void post_batch(Job* first, Job* last, std::size_t count) noexcept = 0;

 protected:
  ~Executor() = default;
};

// State of one root operation started by spawn(): its token, the root
// coroutine, which owns (through the awaited tasks) every child frame, and
// the executor that resumes it (null: the worker pool).
struct OpState {
  std::shared_ptr<CancelToken> token;
  std::coroutine_handle<> root;
  Executor* executor = nullptr;

  bool cancelled() const noexcept { return token && token->cancelled(); }
  // Destroys the whole chain of frames without resuming it. Only call while
  // no frame of the chain is running (from a job posted to a worker).
  void drop() noexcept { root.destroy(); }
};

// Common part of every task promise: who to resume when done, and the root
// operation the task belongs to (inherited from the awaiting task).
struct PromiseBase {
  std::coroutine_handle<> continuation;
  OpState* op = nullptr;
};

template <class T>
class Task;

namespace detail {

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    auto c = h.promise().continuation;
    return c ? c : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  std::exception_ptr error;

  Task<T> get_return_object() noexcept;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  void unhandled_exception() noexcept { error = std::current_exception(); }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  std::exception_ptr error;

  Task<void> get_return_object() noexcept;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void return_void() const noexcept {}
  void unhandled_exception() noexcept { error = std::current_exception(); }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

// A lazily started coroutine producing T. Move-only; awaiting it starts it
// and resumes the awaiter (by symmetric transfer) when it ends. Exceptions
// escaping the body are rethrown to the awaiter.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using handle_type = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(handle_type h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool valid() const noexcept { return static_cast<bool>(h_); }
  handle_type handle() const noexcept { return h_; }
  handle_type release() noexcept { return std::exchange(h_, {}); }

  struct Awaiter {
    handle_type h;
    bool await_ready() const noexcept { return !h || h.done(); }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      h.promise().continuation = parent;
      if constexpr (std::is_base_of_v<PromiseBase, P>) h.promise().op = parent.promise().op;
      return h;
    }
    T await_resume() { return h.promise().take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

 private:
  handle_type h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace velmora::rt
