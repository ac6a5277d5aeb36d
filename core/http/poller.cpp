/*
 * Implements the Poller twice, chosen at build time. Without VELMORA_IO_POLL it wraps one epoll
 * instance and maps its flags to and from kIn, kOut, kErr and kHup. With it, it keeps a pollfd
 * vector and a per-descriptor index, so set and remove take constant time and each wait scans the
 * whole set once.
 */
#include "core/http/poller.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#ifndef VELMORA_IO_POLL
#include <sys/epoll.h>
#endif

namespace velmora::http::detail {

#ifndef VELMORA_IO_POLL

namespace {
// Only interest is mapped; epoll reports errors and hangups without being asked.
std::uint32_t to_epoll(std::uint32_t e) {
  return ((e & Poller::kIn) != 0 ? EPOLLIN : 0u) | ((e & Poller::kOut) != 0 ? EPOLLOUT : 0u);
}
}  // namespace

// If epoll_create1 fails, epoll_ stays negative: ok() reports it and the destructor closes
// nothing.
Poller::Poller() noexcept : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
Poller::~Poller() {
  if (epoll_ >= 0) close(epoll_);
}
bool Poller::ok() const noexcept { return epoll_ >= 0; }

bool Poller::set(int fd, std::uint32_t events, bool in_set) noexcept {
  epoll_event ev{};
  ev.data.fd = fd;
  ev.events = to_epoll(events);
  // If the caller's belief is stale (a closed number reused), the first operation fails (ADD with
  // an existing entry, MOD with none) and the other is tried; false only when both fail.
  const int first = in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(epoll_, first, fd, &ev) == 0) return true;
  const int second = in_set ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  return epoll_ctl(epoll_, second, fd, &ev) == 0;
}

void Poller::remove(int fd) noexcept {
  epoll_event ev{};
  // A non-null event is passed because old kernels required one for DEL; a failure, such as for an
  // already closed descriptor, is ignored.
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &ev);
}

int Poller::wait(Event* out, int max, int timeout_ms) noexcept {
  constexpr int kChunk = 256;
  epoll_event evs[kChunk];
  // At most 256 events per call whatever `max` is; the rest stay ready and come back on the next
  // wait.
  const int n = epoll_wait(epoll_, evs, std::min(max, kChunk), timeout_ms);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t e = evs[i].events;
    out[i].fd = evs[i].data.fd;
    out[i].events = ((e & EPOLLIN) != 0 ? kIn : 0u) | ((e & EPOLLOUT) != 0 ? kOut : 0u) |
                    ((e & EPOLLERR) != 0 ? kErr : 0u) |
                    ((e & (EPOLLHUP | EPOLLRDHUP)) != 0 ? kHup : 0u);
  }
  // A failed wait, such as one interrupted by a signal, counts as no events.
  return n < 0 ? 0 : n;
}

#else

Poller::Poller() noexcept = default;
Poller::~Poller() = default;
bool Poller::ok() const noexcept { return true; }

// `in_set` is ignored here: index_ knows whether the descriptor is present.
bool Poller::set(int fd, std::uint32_t events, bool) noexcept {
  if (fd < 0) return false;
  const auto i = static_cast<std::size_t>(fd);
  // Grows to at least double its size, so repeated growth stays cheap; new slots are 0, meaning
  // absent.
  if (i >= index_.size()) index_.resize(std::max<std::size_t>(i + 1, index_.size() * 2), 0);
  const short want = static_cast<short>(((events & kIn) != 0 ? POLLIN : 0) |
                                        ((events & kOut) != 0 ? POLLOUT : 0));
  if (index_[i] == 0) {
    set_.push_back(pollfd{fd, want, 0});
    index_[i] = set_.size();
  } else {
    set_[index_[i] - 1].events = want;
  }
  return true;
}

void Poller::remove(int fd) noexcept {
  if (fd < 0 || static_cast<std::size_t>(fd) >= index_.size()) return;
  const std::size_t at = index_[static_cast<std::size_t>(fd)];
  if (at == 0) return;
  index_[static_cast<std::size_t>(fd)] = 0;
  // Swap-remove: the last entry fills the freed slot and its index is updated, which changes the
  // order of set_.
  if (at != set_.size()) {
    set_[at - 1] = set_.back();
    index_[static_cast<std::size_t>(set_[at - 1].fd)] = at;
  }
  set_.pop_back();
}

int Poller::wait(Event* out, int max, int timeout_ms) noexcept {
  const int r = poll(set_.data(), static_cast<nfds_t>(set_.size()), timeout_ms);
  if (r <= 0) return 0;
  // Report from a rotating start, so that a busy descriptor early in the set
  // cannot keep the later ones waiting when more than `max` are ready.
  int n = 0;
  const std::size_t size = set_.size();
  if (next_ >= size) next_ = 0;
  // Invalid descriptors are removed only after the scan, because remove reorders set_.
  std::vector<int> invalid;
  for (std::size_t k = 0; k < size && n < max; ++k) {
    const pollfd& p = set_[(next_ + k) % size];
    if (p.revents == 0) continue;
    if ((p.revents & POLLNVAL) != 0) invalid.push_back(p.fd);
    out[n].fd = p.fd;
    out[n].events = ((p.revents & POLLIN) != 0 ? kIn : 0u) | ((p.revents & POLLOUT) != 0 ? kOut : 0u) |
                    ((p.revents & (POLLERR | POLLNVAL)) != 0 ? kErr : 0u) |
                    ((p.revents & POLLHUP) != 0 ? kHup : 0u);
    ++n;
  }
  // The start moves one slot per call. With 4 entries and next_ at 3, the scan visits 3, 0, 1, 2,
  // and the next call starts at 0.
  next_ = size == 0 ? 0 : (next_ + 1) % size;
  // A descriptor closed behind our back would be reported on every call.
  for (int fd : invalid) remove(fd);
  return n;
}

#endif

}  // namespace velmora::http::detail
