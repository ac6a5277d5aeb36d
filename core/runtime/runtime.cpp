#include "core/runtime/runtime.hpp"
#include "core/runtime/cpus.hpp"

#include <pthread.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>

namespace velmora::rt {

namespace {
thread_local bool t_on_worker = false;
// Hooks queued by the jobs this worker is running (run at the batch's end).
thread_local BatchHook* t_hooks = nullptr;

// Jobs a worker takes from the queue at a time: one lock for all of them,
// and the batch-end hooks then hand their results over together.
constexpr std::size_t kBatch = 16;
// A worker polls the queue this many times before it sleeps: under load
// the next jobs usually arrive within that time, and a sleep and a wake-up
// cost more than the polling.
constexpr int kSpins = 100;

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

#ifdef __linux__
void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}
#else
void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected) { word->wait(expected); }
void futex_wake(std::atomic<std::uint32_t>* word) { word->notify_one(); }
#endif

void run_hooks() {
  while (BatchHook* h = t_hooks) {
    t_hooks = h->next;
    h->next = nullptr;
    h->queued = false;
    h->run(h);
  }
}
}  // namespace

// One worker thread. Sleeping workers form a stack, so that the one woken
// next is the one that slept last (its caches and its CPU are still warm),
// and the others stay asleep.
struct Runtime::Worker {
  std::atomic<std::uint32_t> awake{1};  // 0 while parked
  Worker* next_sleeper = nullptr;
};

namespace {
std::atomic<std::uint64_t> g_generation{0};
std::atomic<Runtime*> g_instance{nullptr};
std::mutex g_start_mu;  // held while the runtime is built

// In the child of a fork(), which has only the thread that forked: the
// parent's runtime is left as it is (its workers do not exist here, its
// lock may be held by one of them) and the next call builds a new one.
void after_fork_in_child() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  g_instance.store(nullptr, std::memory_order_relaxed);
  new (&g_start_mu) std::mutex();
}
[[maybe_unused]] const int g_at_fork = pthread_atfork(nullptr, nullptr, &after_fork_in_child);
}  // namespace

std::uint64_t process_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

Runtime& Runtime::get() {
  Runtime* r = g_instance.load(std::memory_order_acquire);
  if (r != nullptr) return *r;
  std::lock_guard lock(g_start_mu);
  r = g_instance.load(std::memory_order_relaxed);
  if (r == nullptr) {
    r = new Runtime();
    g_instance.store(r, std::memory_order_release);
  }
  return *r;
}

Runtime::Runtime() {
  const std::size_t n = usable_cpus();  // one worker per CPU the process may use
  workers_.reserve(n);
  std::vector<std::thread> threads;
  threads.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) {
      auto* w = new Worker();
      workers_.push_back(w);
      threads.emplace_back([this, w] { worker_loop(*w); });
#ifdef __linux__
      // Named here, not by the thread itself: it has its name before the
      // runtime is handed out, whenever it first runs.
      pthread_setname_np(threads.back().native_handle(), "velmora-worker");
#endif
    }
  } catch (...) {
    // Threads already started keep waiting on a runtime that is leaked on
    // purpose; the failure reaches the caller of get().
    for (auto& t : threads) t.detach();
    throw;
  }
  for (auto& t : threads) t.detach();
}

bool Runtime::on_worker() noexcept { return t_on_worker; }

void Runtime::run_here(Job* first) noexcept {
  const bool was = t_on_worker;
  t_on_worker = true;
  while (first != nullptr) {
    Job* j = first;
    first = j->next;  // `run` may free the node
    j->run(j);
  }
  run_hooks();
  t_on_worker = was;
}

void Runtime::at_batch_end(BatchHook* h) noexcept {
  if (!t_on_worker) {
    h->run(h);
    return;
  }
  if (h->queued) return;
  h->queued = true;
  h->next = t_hooks;
  t_hooks = h;
}

Runtime::Worker* Runtime::pick_sleeper() noexcept {
  // A worker that polls takes the new work at once. One that runs jobs is
  // not waited for: a long job would hold up the new work.
  // Nor is a second one woken while the first is still waking up: it takes
  // a whole batch of what was queued meanwhile.
  if (spinning_ > 0 || waking_ > 0 || sleepers_ == nullptr) return nullptr;
  Worker* w = sleepers_;
  sleepers_ = w->next_sleeper;
  w->next_sleeper = nullptr;
  w->awake.store(1, std::memory_order_relaxed);
  ++waking_;
  return w;
}

void Runtime::post(Job* job) noexcept {
  job->next = nullptr;
  post_batch(job, job, 1);
}

void Runtime::post_batch(Job* first, Job* last, std::size_t count) noexcept {
  last->next = nullptr;
  Worker* wake;
  {
    std::lock_guard lock(mu_);
    if (tail_ != nullptr) {
      tail_->next = first;
    } else {
      head_ = first;
    }
    tail_ = last;
    queued_ += count;
    has_work_.store(true, std::memory_order_release);
    wake = pick_sleeper();
  }
  if (wake != nullptr) futex_wake(&wake->awake);
}

void Runtime::post(std::function<void()> fn) { post(new FnJob(std::move(fn))); }

void Runtime::worker_loop(Worker& self) {
  t_on_worker = true;
  std::unique_lock lock(mu_);
  for (;;) {
    if (head_ != nullptr) {
      // Take up to kBatch jobs.
      Job* first = head_;
      Job* last = first;
      std::size_t n = 1;
      while (n < kBatch && last->next != nullptr) {
        last = last->next;
        ++n;
      }
      head_ = last->next;
      if (head_ == nullptr) tail_ = nullptr;
      last->next = nullptr;
      queued_ -= n;
      has_work_.store(queued_ != 0, std::memory_order_relaxed);
      // Many more queued: let a sleeping worker share them.
      Worker* wake = nullptr;
      if (queued_ >= kBatch && spinning_ == 0 && waking_ == 0 && sleepers_ != nullptr) {
        wake = sleepers_;
        sleepers_ = wake->next_sleeper;
        wake->next_sleeper = nullptr;
        wake->awake.store(1, std::memory_order_relaxed);
        ++waking_;
      }
      lock.unlock();
      if (wake != nullptr) futex_wake(&wake->awake);
      while (first != nullptr) {
        Job* j = first;
        first = j->next;  // `run` may free the node
        j->run(j);
      }
      run_hooks();
      lock.lock();
      continue;
    }
    ++spinning_;
    lock.unlock();
    for (int i = 0; i < kSpins && !has_work_.load(std::memory_order_acquire); ++i) cpu_relax();
    lock.lock();
    --spinning_;
    if (head_ == nullptr) {
      self.awake.store(0, std::memory_order_relaxed);
      self.next_sleeper = sleepers_;
      sleepers_ = &self;
      lock.unlock();
      while (self.awake.load(std::memory_order_acquire) == 0) futex_wait(&self.awake, 0);
      lock.lock();
      --waking_;
    }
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

Job* prepare(Task<void> task, std::shared_ptr<CancelToken> token) {
  detail::RootTask root = detail::root_body(std::move(task));
  auto& p = root.h.promise();
  p.state.token = std::move(token);
  p.state.root = root.h;
  p.op = &p.state;
  p.start.handle = root.h;
  p.start.op = &p.state;
  return &p.start;
}

void spawn(Task<void> task, std::shared_ptr<CancelToken> token) {
  Runtime& rt = Runtime::get();
  rt.post(prepare(std::move(task), std::move(token)));
}

}  // namespace velmora::rt
