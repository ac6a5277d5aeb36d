#include "core/runtime/runtime.hpp"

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
  std::size_t wake;
  {
    std::lock_guard lock(mu_);
    if (tail_ != nullptr) {
      tail_->next = first;
    } else {
      head_ = first;
    }
    tail_ = last;
    wake = idle_ < count ? idle_ : count;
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
  std::unique_lock lock(mu_);
  for (;;) {
    while (head_ == nullptr) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    Job* j = head_;
    head_ = j->next;
    if (head_ == nullptr) tail_ = nullptr;
    lock.unlock();
    j->run(j);
    lock.lock();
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
