/*
 * Without VELMORA_IO_POLL, one eventfd serves as both ends and its counter adds up signals until
 * one read resets it. With it, a pipe is used whose two ends are made non-blocking and
 * close-on-exec, and which is drained until a read comes up short.
 */
#include "core/runtime/wake.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#ifndef VELMORA_IO_POLL
#include <sys/eventfd.h>
#endif

namespace velmora::rt {

#ifndef VELMORA_IO_POLL

WakeFd::WakeFd() noexcept {
  read_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  write_fd_ = read_fd_;
}

WakeFd::~WakeFd() {
  // Only read_fd_ is closed, since write_fd_ holds the same eventfd.
  if (read_fd_ >= 0) close(read_fd_);
}

void WakeFd::signal() noexcept {
  std::uint64_t one = 1;
  while (write(write_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeFd::drain() noexcept {
  // One read returns the summed count and resets it to zero; EAGAIN just ends the loop.
  std::uint64_t v;
  while (read(read_fd_, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

#else

namespace {
bool set_flags(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}
}  // namespace

WakeFd::WakeFd() noexcept {
  int p[2];
  if (pipe(p) != 0) return;
  if (!set_flags(p[0]) || !set_flags(p[1])) {
    close(p[0]);
    close(p[1]);
    return;
  }
  read_fd_ = p[0];
  write_fd_ = p[1];
}

WakeFd::~WakeFd() {
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

void WakeFd::signal() noexcept {
  // A full pipe already holds a wake-up (EAGAIN).
  const char one = 1;
  while (write(write_fd_, &one, 1) < 0 && errno == EINTR) {
  }
}

void WakeFd::drain() noexcept {
  char buf[256];
  for (;;) {
    const ssize_t n = read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A full buffer may leave bytes behind, so only a short read, EOF or an error stops the loop.
    if (n < static_cast<ssize_t>(sizeof buf)) return;
  }
}

#endif

}  // namespace velmora::rt
