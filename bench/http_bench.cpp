// Throughput of the transport against a local server: calls/s, client CPU
// per call and the slowest call at several numbers of requests in flight.
//
//   http_bench URL [seconds-per-level] [in-flight...]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/text.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by the n loops of one phase and the main thread: the counters are atomic, while running
// is guarded by mu and signalled through cv when it reaches zero. A new Stats for each phase keeps
// warm-up calls out of the printed figures.
struct Stats {
  std::atomic<long> calls{0}, failures{0}, slow{0};
  std::atomic<long> max_us{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

// RUSAGE_SELF covers every thread of the process, so the transport's own threads count toward the
// CPU per call.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One slot in flight: sends a GET, waits for it and sends the next until stop is set. A failed
// call still counts in calls.
rt::Task<Result<int>> loop(const http::HttpClient* client, std::string url, Stats* st) {
  while (!st->stop.load(std::memory_order_relaxed)) {
    http::HttpRequest req;
    req.url = url;
    auto t0 = Clock::now();
    Result<http::HttpResponse> r = co_await client->send(std::move(req));
    long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    if (!r.ok() || r->status != 200 || r->body_error) {
      st->failures.fetch_add(1);
    } else {
      std::string text = velmora::utf8_lossy(std::move(r->body));
      // A 200 whose body decodes to empty text also counts as a failure.
      if (text.empty()) st->failures.fetch_add(1);
    }
    st->calls.fetch_add(1, std::memory_order_relaxed);
    if (us > 100000) st->slow.fetch_add(1);
    // compare_exchange_weak reloads m when it fails, so the loop ends once the stored maximum is
    // at least us.
    long m = st->max_us.load();
    while (us > m && !st->max_us.compare_exchange_weak(m, us)) {
    }
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [seconds] [in-flight...]\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];
  double secs = argc > 2 ? std::atof(argv[2]) : 5.0;
  std::vector<int> levels;
  for (int i = 3; i < argc; ++i) levels.push_back(std::atoi(argv[i]));
  if (levels.empty()) levels = {1, 64, 256};

  http::HttpClientOptions o;
  o.default_headers = {{"accept", "application/json"}, {"content-type", "application/json"},
                       {"user-agent", "velmora-bench"}};
  auto client = http::HttpClient::create(o).value();

  std::printf("%-10s %12s %14s %12s %10s %10s\n", "in-flight", "calls/s", "cpu us/call", "max ms",
              ">100ms", "failures");
  // Each level runs twice: a warm-up of at most one second, then secs measured. Only phase 1 is
  // printed.
  for (int n : levels) {
    // Warm up the pool at this level first.
    for (int phase = 0; phase < 2; ++phase) {
      Stats st;
      st.running = n;
      double run_for = phase == 0 ? std::min(1.0, secs) : secs;
      for (int i = 0; i < n; ++i) {
        // Both the result and the error callback decrement running, so the wait below ends however
        // a loop ends.
        rt::spawn_operation<int>(
            loop(client.get(), url, &st), nullptr,
            [&st](Result<int>&&) {
              std::lock_guard lock(st.mu);
              if (--st.running == 0) st.cv.notify_all();
            },
            [&st](std::string) {
              std::lock_guard lock(st.mu);
              if (--st.running == 0) st.cv.notify_all();
            });
      }
      double c0 = cpu_seconds();
      auto t0 = Clock::now();
      long calls0 = st.calls.load();
      std::this_thread::sleep_for(std::chrono::duration<double>(run_for));
      long calls1 = st.calls.load();
      double c1 = cpu_seconds();
      double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      // A loop reads stop only between calls. Waiting here keeps st, which lives on this stack,
      // alive until every loop has returned.
      st.stop = true;
      {
        std::unique_lock lock(st.mu);
        st.cv.wait(lock, [&] { return st.running == 0; });
      }
      if (phase == 1) {
        long calls = calls1 - calls0;
        // For example, 2 s of CPU over 100000 calls gives 20 us per call. max_us, slow and
        // failures also include calls finished after the timed window.
        std::printf("%-10d %12.0f %14.2f %12.2f %10ld %10ld\n", n, calls / wall,
                    (c1 - c0) * 1e6 / static_cast<double>(std::max(1L, calls)),
                    static_cast<double>(st.max_us.load()) / 1000.0, st.slow.load(), st.failures.load());
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
