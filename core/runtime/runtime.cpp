#include "core/runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace velmora::rt {

namespace {
thread_local bool t_on_worker = false;

struct FnJob : Job {
  std::function<void()> fn;
  explicit FnJob(std::function<void()> f) : fn(std::move(f)) {
    run = [](Job* j) {
      auto* self = static_cast<FnJob*>(j);
      std::unique_ptr<FnJob> owned(self);
      owned->fn();
    };
  }
};
}  // namespace

Runtime& Runtime::get() {
  static std::once_flag once;
  static Runtime* instance = nullptr;
  std::call_once(once, [] { instance = new Runtime(); });
  return *instance;
}

Runtime::Runtime() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  threads_.reserve(n);
  try {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { worker_loop(); });
  } catch (...) {
    // Threads already started keep waiting on a runtime that is leaked on
    // purpose; the failure reaches the caller of get().
    for (auto& t : threads_) t.detach();
    threads_.clear();
    throw;
  }
  for (auto& t : threads_) t.detach();
}

bool Runtime::on_worker() noexcept { return t_on_worker; }

void Runtime::post(Job* job) noexcept {
  job->next = nullptr;
  post_batch(job, job, 1);
}

void Runtime::post_batch(Job* first, Job* last, std::size_t count) noexcept {
  last->next = nullptr;
  std::size_t wake = 0;
  {
    std::lock_guard lock(mu_);
    if (tail_ != nullptr) {
      tail_->next = first;
    } else {
      head_ = first;
    }
    tail_ = last;
    queued_.store(queued_.load(std::memory_order_relaxed) + count, std::memory_order_release);
    // Spinning workers pick jobs up without being woken.
    if (count > spinning_) wake = std::min(idle_, count - spinning_);
  }
  if (wake == 1) {
    cv_.notify_one();
  } else if (wake > 1) {
    cv_.notify_all();
  }
}

void Runtime::post(std::function<void()> fn) { post(new FnJob(std::move(fn))); }

void Runtime::worker_loop() {
  t_on_worker = true;
  // A worker that runs out of jobs polls the queue for a short while before
  // it sleeps: under load the next completion usually arrives within that
  // time, and a futex wake-up costs more than the polling.
  constexpr int kSpins = 100;
  std::unique_lock lock(mu_);
  for (;;) {
    if (head_ != nullptr) {
      Job* j = head_;
      head_ = j->next;
      if (head_ == nullptr) tail_ = nullptr;
      queued_.store(queued_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      lock.unlock();
      j->run(j);
      lock.lock();
      continue;
    }
    ++spinning_;
    lock.unlock();
    for (int i = 0; i < kSpins && queued_.load(std::memory_order_acquire) == 0; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    lock.lock();
    --spinning_;
    if (head_ != nullptr) continue;
    ++idle_;
    cv_.wait(lock);
    --idle_;
  }
}

namespace detail {

RootTask root_body(Task<void> task) { co_await std::move(task); }

std::string panic_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace detail

void spawn(Task<void> task, std::shared_ptr<CancelToken> token) {
  Runtime& rt = Runtime::get();
  detail::RootTask root = detail::root_body(std::move(task));
  auto& p = root.h.promise();
  p.state.token = std::move(token);
  p.state.root = root.h;
  p.op = &p.state;
  p.start.handle = root.h;
  p.start.op = &p.state;
  rt.post(&p.start);
}

}  // namespace velmora::rt
