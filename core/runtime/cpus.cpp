#include "core/runtime/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace velmora::rt {

namespace {

// The whole of a small file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return std::move(s).str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A whole decimal integer (an optional minus sign, digits, nothing else).
std::optional<std::int64_t> to_int(std::string_view s) {
  std::int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// quota / period CPUs, rounded up; nullopt unless both are positive.
std::optional<std::size_t> cpus_of(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const auto q = static_cast<std::uint64_t>(*quota);
  const auto p = static_cast<std::uint64_t>(*period);
  return static_cast<std::size_t>(q / p + (q % p != 0 ? 1 : 0));
}

// cgroup v2 `cpu.max`: "max <period>" (no limit) or "<quota> <period>".
std::optional<std::size_t> v2_limit(const std::string& dir) {
  auto text = read_file(dir + "/cpu.max");
  if (!text) return std::nullopt;
  std::string_view s = trim(*text);
  const auto space = s.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = s.substr(0, space);
  if (quota == "max") return std::nullopt;
  return cpus_of(to_int(quota), to_int(trim(s.substr(space + 1))));
}

// cgroup v1: `cpu.cfs_quota_us` (-1: no limit) and `cpu.cfs_period_us`.
std::optional<std::size_t> v1_limit(const std::string& dir) {
  auto quota = read_file(dir + "/cpu.cfs_quota_us");
  auto period = read_file(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpus_of(to_int(trim(*quota)), to_int(trim(*period)));
}

// The smallest limit of the cgroup at `path` (below `mount`) and of each
// cgroup above it. Levels that do not exist under the mount are skipped: in
// a container without its own cgroup namespace the path names the host's
// hierarchy while the mount shows the container's own cgroup at its top.
template <class Read>
std::optional<std::size_t> smallest_on_the_way_up(const std::string& mount, std::string path, Read read) {
  std::optional<std::size_t> best;
  while (true) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (auto n = read(mount + path); n && (!best || *n < *best)) best = n;
    if (path.empty()) break;
    const auto slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash);
  }
  return best;
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_limit(const std::string& root) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto self = read_file(base + "/proc/self/cgroup");
  if (!self) return std::nullopt;
  const std::string fs = base + "/sys/fs/cgroup";

  std::optional<std::size_t> best;
  auto take = [&best](std::optional<std::size_t> n) {
    if (n && (!best || *n < *best)) best = n;
  };
  std::istringstream lines(*self);
  std::string line;
  // Each line: "<hierarchy id>:<controllers>:<cgroup path>".
  while (std::getline(lines, line)) {
    const auto c1 = line.find(':');
    const auto c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string path = line.substr(c2 + 1);
    if (path.empty() || path.front() != '/') continue;
    if (line.compare(0, c1, "0") == 0 && controllers.empty()) {
      // cgroup v2: the unified hierarchy is mounted at /sys/fs/cgroup.
      take(smallest_on_the_way_up(fs, path, v2_limit));
      continue;
    }
    bool has_cpu = false;
    std::istringstream names(controllers);
    for (std::string n; std::getline(names, n, ',');) has_cpu = has_cpu || n == "cpu";
    if (!has_cpu) continue;
    // cgroup v1: the cpu controller's hierarchy, mounted under the name of
    // its controller list ("cpu,cpuacct") or as "cpu" (often both, one a
    // link to the other).
    take(smallest_on_the_way_up(fs + "/" + controllers, path, v1_limit));
    if (controllers != "cpu") take(smallest_on_the_way_up(fs + "/cpu", path, v1_limit));
  }
  return best;
}

std::size_t usable_cpus() {
  std::size_t n = 0;
  // The affinity mask, in a set large enough for any CPU number the kernel
  // knows of (the set grows while the kernel answers EINVAL).
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int err = errno;
    if (rc == 0) n = static_cast<std::size_t>(CPU_COUNT_S(size, set));
    CPU_FREE(set);
    if (rc == 0 || err != EINVAL) break;
  }
  if (n == 0) n = std::thread::hardware_concurrency();
  if (auto limit = cgroup_cpu_limit("/"); limit && (n == 0 || *limit < n)) n = *limit;
  return std::max<std::size_t>(n, 1);
}

}  // namespace velmora::rt
