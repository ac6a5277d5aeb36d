#include "core/runtime/runtime.hpp"

#include <pthread.h>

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
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (tail_ != nullptr) {
      tail_->next = first;
    } else {
      head_ = first;
    }
    tail_ = last;
    queued_.store(queued_.load(std::memory_order_relaxed) + count, std::memory_order_release);
    // One wake-up per batch at most, and none while a worker is polling: a
    // worker that takes a job while more are queued wakes the next one.
    wake = spinning_ == 0 && idle_ > 0;
  }
  if (wake) cv_.notify_one();
}

void Runtime::post(std::function<void()> fn) { post(new FnJob(std::move(fn))); }

void Runtime::worker_loop() {
  t_on_worker = true;
  pthread_setname_np(pthread_self(), "velmora-worker");
  // A worker that runs out of jobs polls the queue for a short while before
  // it sleeps: under load the next completion usually arrives within that
  // time, and a futex wake-up costs more than the polling.
  constexpr int kSpins = 100;
  // Queued jobs per running worker above which a sleeping worker is woken.
  constexpr std::size_t kJobsPerWorker = 4;
  std::unique_lock lock(mu_);
  for (;;) {
    if (head_ != nullptr) {
      Job* j = head_;
      head_ = j->next;
      if (head_ == nullptr) tail_ = nullptr;
      const std::size_t left = queued_.load(std::memory_order_relaxed) - 1;
      queued_.store(left, std::memory_order_relaxed);
      const bool wake = left >= kJobsPerWorker && spinning_ == 0 && idle_ > 0;
      lock.unlock();
      if (wake) cv_.notify_one();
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

namespace {
ResumeJob* prepare_root(Task<void> task, std::shared_ptr<CancelToken> token) {
  detail::RootTask root = detail::root_body(std::move(task));
  auto& p = root.h.promise();
  p.state.token = std::move(token);
  p.state.root = root.h;
  p.op = &p.state;
  p.start.handle = root.h;
  p.start.op = &p.state;
  return &p.start;
}
}  // namespace

void spawn(Task<void> task, std::shared_ptr<CancelToken> token) {
  Runtime& rt = Runtime::get();
  rt.post(prepare_root(std::move(task), std::move(token)));
}

void spawn_on(Executor& executor, Task<void> task, std::shared_ptr<CancelToken> token) {
  ResumeJob* start = prepare_root(std::move(task), std::move(token));
  start->op->executor = &executor;
  start->run(start);
}

}  // namespace velmora::rt
