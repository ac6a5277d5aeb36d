// A coroutine-aware mutex with one permit: a task that finds it held
// suspends (its worker goes on with other work) instead of blocking a thread.
// Waiters get the permit in the order they asked for it.
//
// Cancellation: a waiter whose operation is cancelled leaves the queue at
// once and is dropped; a permit handed to a waiter that is dropped before it
// resumed goes on to the next waiter. The permit is never lost.
#pragma once

#include <coroutine>
#include <cstdint>
#include <mutex>

#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"

namespace velmora::rt {

class AsyncMutex;

// Owns the permit while alive (move-only). Destroying it, or calling
// unlock(), hands the permit to the next waiter or frees the mutex.
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  explicit AsyncLockGuard(AsyncMutex* m) noexcept : m_(m) {}
  AsyncLockGuard(AsyncLockGuard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  AsyncLockGuard& operator=(AsyncLockGuard&& o) noexcept;
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { unlock(); }

  bool owns_lock() const noexcept { return m_ != nullptr; }
  void unlock() noexcept;

 private:
  AsyncMutex* m_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Must not be destroyed while held or waited on.
  ~AsyncMutex() = default;

  // The permit without waiting, or an empty guard when it is held.
  AsyncLockGuard try_lock() noexcept;

  class LockAwaiter;
  // co_await m.lock() gives an AsyncLockGuard owning the permit. Only for
  // tasks (coroutines whose promise derives from PromiseBase).
  LockAwaiter lock() noexcept;

  // For tests: whether the permit is taken, and how many tasks wait.
  bool locked() const noexcept;
  std::size_t waiting() const noexcept;

 private:
  friend class AsyncLockGuard;
  friend class LockAwaiter;

  enum class WaitState : std::uint8_t { Idle, Queued, Granted, Resumed, Withdrawn };

  // Called with the permit held by the caller: passes it on or frees it.
  void release() noexcept;
  // Under mu_, before the permit is looked at: in the child of a fork(), a
  // permit taken in the parent belongs to a task that never runs here. The
  // child starts with the permit free and no waiters (the parent's waiters
  // are left alone).
  void forget_parent() noexcept;

  mutable std::mutex mu_;
  bool held_ = false;
  std::uint64_t generation_ = 0;  // the process that took the permit
  LockAwaiter* head_ = nullptr;
  LockAwaiter* tail_ = nullptr;
  std::size_t waiting_ = 0;

 public:
  class LockAwaiter : private CancelHook {
   public:
    explicit LockAwaiter(AsyncMutex* m) noexcept : m_(m) {}
    LockAwaiter(const LockAwaiter&) = delete;
    LockAwaiter& operator=(const LockAwaiter&) = delete;
    ~LockAwaiter();

    bool await_ready() noexcept;
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
      OpState* op = nullptr;
      if constexpr (std::is_base_of_v<PromiseBase, P>) op = h.promise().op;
      return suspend(h, op);
    }
    AsyncLockGuard await_resume() noexcept;

   private:
    friend class AsyncMutex;
    bool suspend(std::coroutine_handle<> h, OpState* op) noexcept;
    void on_cancel() noexcept override;

    AsyncMutex* m_;
    LockAwaiter* next_ = nullptr;
    LockAwaiter* prev_ = nullptr;
    WaitState state_ = WaitState::Idle;
    bool hooked_ = false;
    ResumeJob job_;
  };
};

inline AsyncMutex::LockAwaiter AsyncMutex::lock() noexcept { return LockAwaiter(this); }

}  // namespace velmora::rt
