// The readiness source of an I/O thread: epoll on Linux, or poll() with the
// portable backend (VELMORA_IO_BACKEND=poll at build time). Level-triggered
// either way: a descriptor that stays ready is reported by every wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef VELMORA_IO_POLL
#include <poll.h>
#endif

namespace velmora::http::detail {

class Poller {
 public:
  // Interest (kIn, kOut) and readiness (all four).
  static constexpr std::uint32_t kIn = 1, kOut = 2, kErr = 4, kHup = 8;
  struct Event {
    int fd;
    std::uint32_t events;
  };

  Poller() noexcept;
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  bool ok() const noexcept;

  // Watches `fd` for `events` (not 0). `in_set` is what the caller believes:
  // that operation is tried first, the other one when it fails (the belief
  // may be stale after a descriptor was closed and its number reused).
  // False when the descriptor cannot be watched.
  bool set(int fd, std::uint32_t events, bool in_set) noexcept;
  // Stops watching `fd` (harmless when it is not watched or already closed).
  // Called before `fd` is closed: epoll drops a registration by itself only
  // when no process holds the file any more (a fork() child may).
  void remove(int fd) noexcept;
  // Waits up to `timeout_ms` (0: look only) for ready descriptors; returns
  // how many were written to `out` (at most `max`), 0 on timeout or signal.
  int wait(Event* out, int max, int timeout_ms) noexcept;

 private:
#ifdef VELMORA_IO_POLL
  std::vector<pollfd> set_;
  std::vector<std::size_t> index_;  // by descriptor: position in set_ + 1 (0: absent)
  std::size_t next_ = 0;            // where the next wait starts reporting
#else
  int epoll_ = -1;
#endif
};

}  // namespace velmora::http::detail
