// A descriptor that one thread makes readable to wake another that waits on
// it (in epoll, poll or an event loop's add_reader). An eventfd where the
// I/O backend is epoll; a non-blocking pipe with the portable backend.
// Wake-ups coalesce: many signals before one drain read as one.
#pragma once

namespace velmora::rt {

class WakeFd {
 public:
  WakeFd() noexcept;   // fd() < 0 when the descriptors could not be made
  ~WakeFd();           // closes them
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // The descriptor to watch for readability.
  int fd() const noexcept { return read_fd_; }
  // Any thread: makes fd() readable.
  void signal() noexcept;
  // The waiting thread: consumes the pending wake-ups.
  void drain() noexcept;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;  // the same descriptor for an eventfd
};

}  // namespace velmora::rt
