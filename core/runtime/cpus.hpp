// How many CPUs this process may use: the size of the runtime's worker pool
// and of its I/O threads follows it. The count is the CPUs of the calling
// thread's affinity mask, lowered to a cgroup CPU quota when one is set, and
// never below one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velmora::rt {

// The count above, read afresh on each call (from "/").
std::size_t usable_cpus();

// The CPUs a cgroup CPU quota allows the process (quota / period, rounded
// up), or nullopt when no quota applies or none can be read. `root` is the
// file system root the files are read under ("/" in a process; a test passes
// a directory holding a fake tree): the process's cgroups come from
// <root>/proc/self/cgroup, the limits from the cgroup file system under
// <root>/sys/fs/cgroup: cgroup v2 `cpu.max` ("max <period>" or
// "<quota> <period>"), cgroup v1 `cpu.cfs_quota_us` (-1: none) and
// `cpu.cfs_period_us` in the cpu controller's hierarchy. The process's own
// cgroup and each one above it are read, and the smallest limit wins. A
// missing or unreadable file sets no limit.
std::optional<std::size_t> cgroup_cpu_limit(const std::string& root);

}  // namespace velmora::rt
