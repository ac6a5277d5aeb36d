// The CPU count that sizes the runtime: the cgroup quota reader on fake
// trees of files, and the count itself against the affinity mask.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime/cpus.hpp"
#include "core/runtime/runtime.hpp"

namespace velmora::rt {
namespace {

namespace fs = std::filesystem;

// A directory holding a fake file system root, removed at the end.
struct FakeRoot {
  fs::path dir;
  explicit FakeRoot(const std::map<std::string, std::string>& files) {
    std::string t = (fs::temp_directory_path() / "velmora-cpus-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    for (const auto& [name, text] : files) {
      const fs::path p = dir / name;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << text;
    }
  }
  ~FakeRoot() { fs::remove_all(dir); }
};

struct QuotaCase {
  const char* name;
  std::map<std::string, std::string> files;
  std::optional<std::size_t> cpus;
};

void PrintTo(const QuotaCase& c, std::ostream* os) { *os << c.name; }

const std::string kV2Self = "0::/app.slice/job.scope\n";
const std::string kV1Self = "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n";

const QuotaCase kQuotaCases[] = {
    {"v2_no_limit", {{"proc/self/cgroup", kV2Self}, {"sys/fs/cgroup/app.slice/job.scope/cpu.max", "max 100000\n"}},
     std::nullopt},
    {"v2_one_and_a_half_rounds_up",
     {{"proc/self/cgroup", kV2Self}, {"sys/fs/cgroup/app.slice/job.scope/cpu.max", "150000 100000\n"}}, 2},
    {"v2_exact", {{"proc/self/cgroup", kV2Self}, {"sys/fs/cgroup/app.slice/job.scope/cpu.max", "400000 100000"}}, 4},
    {"v2_below_one_cpu", {{"proc/self/cgroup", kV2Self}, {"sys/fs/cgroup/app.slice/job.scope/cpu.max", "5000 100000"}},
     1},
    // A limit set on a cgroup above the process's own applies to it too.
    {"v2_parent_limit",
     {{"proc/self/cgroup", kV2Self},
      {"sys/fs/cgroup/app.slice/cpu.max", "300000 100000\n"},
      {"sys/fs/cgroup/app.slice/job.scope/cpu.max", "max 100000\n"}},
     3},
    {"v2_smallest_wins",
     {{"proc/self/cgroup", kV2Self},
      {"sys/fs/cgroup/app.slice/cpu.max", "200000 100000\n"},
      {"sys/fs/cgroup/app.slice/job.scope/cpu.max", "700000 100000\n"}},
     2},
    // A container with its own cgroup namespace sees its cgroup as "/".
    {"v2_namespace_root", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 1},
    {"v1_quota",
     {{"proc/self/cgroup", kV1Self},
      {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
     3},
    {"v1_no_limit",
     {{"proc/self/cgroup", kV1Self},
      {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
     std::nullopt},
    // Without a cgroup namespace the path names the host's hierarchy while
    // the mount shows the container's own cgroup at its top.
    {"v1_container_mount_top",
     {{"proc/self/cgroup", kV1Self},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
     1},
    {"v1_mounted_as_cpu",
     {{"proc/self/cgroup", kV1Self},
      {"sys/fs/cgroup/cpu/docker/abc/cpu.cfs_quota_us", "50000"},
      {"sys/fs/cgroup/cpu/docker/abc/cpu.cfs_period_us", "100000"}},
     1},
    {"v1_period_missing",
     {{"proc/self/cgroup", kV1Self}, {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "100000\n"}},
     std::nullopt},
    {"no_proc_file", {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, std::nullopt},
    {"no_limit_files", {{"proc/self/cgroup", kV2Self}}, std::nullopt},
    {"other_controllers_only",
     {{"proc/self/cgroup", "3:memory:/x\n"},
      {"sys/fs/cgroup/memory/x/cpu.cfs_quota_us", "100000"},
      {"sys/fs/cgroup/memory/x/cpu.cfs_period_us", "100000"}},
     std::nullopt},
    {"garbage_quota", {{"proc/self/cgroup", kV2Self}, {"sys/fs/cgroup/app.slice/job.scope/cpu.max", "lots 100000"}},
     std::nullopt},
    {"garbage_period", {{"proc/self/cgroup", kV2Self}, {"sys/fs/cgroup/app.slice/job.scope/cpu.max", "100000 x"}},
     std::nullopt},
    {"zero_period", {{"proc/self/cgroup", kV2Self}, {"sys/fs/cgroup/app.slice/job.scope/cpu.max", "100000 0"}},
     std::nullopt},
    {"one_field", {{"proc/self/cgroup", kV2Self}, {"sys/fs/cgroup/app.slice/job.scope/cpu.max", "100000"}},
     std::nullopt},
    {"empty_file", {{"proc/self/cgroup", kV2Self}, {"sys/fs/cgroup/app.slice/job.scope/cpu.max", ""}}, std::nullopt},
    {"v1_garbage",
     {{"proc/self/cgroup", kV1Self},
      {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "12abc"},
      {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000"}},
     std::nullopt},
    {"garbage_proc_file", {{"proc/self/cgroup", "nonsense\n::\n"}, {"sys/fs/cgroup/cpu.max", "100000 100000"}},
     std::nullopt},
    // Beyond 64 bits of CPUs the quota is not a number at all.
    {"huge_quota",
     {{"proc/self/cgroup", kV2Self},
      {"sys/fs/cgroup/app.slice/job.scope/cpu.max", "99999999999999999999999 100000"}},
     std::nullopt},
};

class CgroupQuota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CgroupQuota, Reads) {
  FakeRoot root(GetParam().files);
  EXPECT_EQ(cgroup_cpu_limit(root.dir.string()), GetParam().cpus);
  EXPECT_EQ(cgroup_cpu_limit(root.dir.string() + "/"), GetParam().cpus);  // a trailing slash is the same root
}

INSTANTIATE_TEST_SUITE_P(Trees, CgroupQuota, ::testing::ValuesIn(kQuotaCases),
                         [](const auto& info) { return std::string(info.param.name); });

int affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// The count follows the calling thread's affinity mask (narrowed here on a
// thread of its own), never the machine's CPU count, and the runtime's pool
// has that many workers.
TEST(UsableCpus, FollowTheAffinityMask) {
  const std::size_t all = usable_cpus();
  ASSERT_GE(all, 1u);
  EXPECT_LE(all, static_cast<std::size_t>(affinity_count()));
  const auto limit = cgroup_cpu_limit("/");
  if (limit) {
    EXPECT_LE(all, *limit);
  }

  std::size_t narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    narrowed = usable_cpus();
  }).join();
  EXPECT_EQ(narrowed, 1u);

  EXPECT_EQ(Runtime::get().worker_count(), all);
}

}  // namespace
}  // namespace velmora::rt
