#include "core/runtime/async_mutex.hpp"

namespace velmora::rt {

AsyncLockGuard& AsyncLockGuard::operator=(AsyncLockGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

void AsyncLockGuard::unlock() noexcept {
  if (m_ != nullptr) {
    AsyncMutex* m = m_;
    m_ = nullptr;
    m->release();
  }
}

void AsyncMutex::forget_parent() noexcept {
  const std::uint64_t g = process_generation();
  if (generation_ == g) return;
  generation_ = g;
  held_ = false;
  head_ = tail_ = nullptr;
  waiting_ = 0;
}

AsyncLockGuard AsyncMutex::try_lock() noexcept {
  std::lock_guard lock(mu_);
  forget_parent();
  if (held_) return AsyncLockGuard();
  held_ = true;
  return AsyncLockGuard(this);
}

bool AsyncMutex::locked() const noexcept {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t AsyncMutex::waiting() const noexcept {
  std::lock_guard lock(mu_);
  return waiting_;
}

void AsyncMutex::release() noexcept {
  LockAwaiter* next = nullptr;
  {
    std::lock_guard lock(mu_);
    next = head_;
    if (next == nullptr) {
      held_ = false;
      return;
    }
    // The permit passes straight to the first waiter; held_ stays true.
    head_ = next->next_;
    if (head_ != nullptr) {
      head_->prev_ = nullptr;
    } else {
      tail_ = nullptr;
    }
    next->next_ = next->prev_ = nullptr;
    --waiting_;
    next->state_ = WaitState::Granted;
  }
  // The waiter stays suspended until this job runs; nothing else resumes or
  // drops it, so it is alive here.
  next->job_.next = nullptr;
  executor_of(next->job_.op).post_batch(&next->job_, &next->job_, 1);
}

AsyncMutex::LockAwaiter::~LockAwaiter() {
  WaitState state;
  bool hooked;
  {
    std::lock_guard lock(m_->mu_);
    state = state_;
    hooked = hooked_;
    if (state == WaitState::Queued) {
      // Destroyed while waiting (its frame was dropped without a wake-up).
      if (prev_ != nullptr) prev_->next_ = next_; else m_->head_ = next_;
      if (next_ != nullptr) next_->prev_ = prev_; else m_->tail_ = prev_;
      --m_->waiting_;
      state_ = WaitState::Withdrawn;
    }
  }
  // A wake-up job unregisters the hook itself; without one it is still on.
  if (state == WaitState::Queued && hooked) job_.op->token->clear_hook(this);
  // Handed the permit but dropped before it resumed: pass it on.
  if (state == WaitState::Granted) m_->release();
}

bool AsyncMutex::LockAwaiter::await_ready() noexcept {
  std::lock_guard lock(m_->mu_);
  m_->forget_parent();
  if (m_->held_) return false;
  m_->held_ = true;
  state_ = WaitState::Resumed;
  return true;
}

bool AsyncMutex::LockAwaiter::suspend(std::coroutine_handle<> h, OpState* op) noexcept {
  job_.handle = h;
  job_.op = op;
  job_.next = nullptr;
  // The hook goes on before the waiter joins the queue: the token's lock is
  // always taken before the mutex's own lock, never inside it.
  bool hooked = false;
  if (op != nullptr && op->token) {
    if (!op->token->set_hook(this)) {
      // Cancelled already: the job drops the operation.
      executor_of(op).post_batch(&job_, &job_, 1);
      return true;
    }
    hooked = true;
    job_.hook = this;
  }
  bool acquired = false;
  bool withdrawn = false;
  {
    std::lock_guard lock(m_->mu_);
    m_->forget_parent();
    if (state_ == WaitState::Withdrawn) {
      withdrawn = true;  // cancelled between set_hook and here
    } else if (!m_->held_) {
      m_->held_ = true;
      state_ = WaitState::Resumed;
      acquired = true;
    } else {
      hooked_ = hooked;
      state_ = WaitState::Queued;
      prev_ = m_->tail_;
      next_ = nullptr;
      if (m_->tail_ != nullptr) m_->tail_->next_ = this; else m_->head_ = this;
      m_->tail_ = this;
      ++m_->waiting_;
    }
  }
  if (withdrawn) {
    executor_of(op).post_batch(&job_, &job_, 1);
    return true;
  }
  if (acquired) {
    // Resuming at once: the hook must not outlive this awaiter.
    if (hooked) op->token->clear_hook(this);
    return false;
  }
  return true;
}

void AsyncMutex::LockAwaiter::on_cancel() noexcept {
  bool post = false;
  {
    std::lock_guard lock(m_->mu_);
    if (state_ == WaitState::Queued) {
      if (prev_ != nullptr) prev_->next_ = next_; else m_->head_ = next_;
      if (next_ != nullptr) next_->prev_ = prev_; else m_->tail_ = prev_;
      next_ = prev_ = nullptr;
      --m_->waiting_;
      state_ = WaitState::Withdrawn;
      hooked_ = false;  // the token has unregistered it
      post = true;
    } else if (state_ == WaitState::Idle) {
      state_ = WaitState::Withdrawn;  // suspend() posts the job
    }
    // Granted: the grant's job is on its way and drops the operation; the
    // destructor then passes the permit on.
  }
  if (post) executor_of(job_.op).post_batch(&job_, &job_, 1);
}

AsyncLockGuard AsyncMutex::LockAwaiter::await_resume() noexcept {
  {
    std::lock_guard lock(m_->mu_);
    state_ = WaitState::Resumed;
    hooked_ = false;  // the resume job unregistered the hook
  }
  return AsyncLockGuard(m_);
}

}  // namespace velmora::rt
