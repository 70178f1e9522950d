#include "common/cpu_cores.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "support/restricted_mask.h"

namespace kovtan::cpu_cores {
namespace {
namespace fs = std::filesystem;

// Mount lines as the kernel writes them: a tmpfs holding v1 hierarchies, and the v2 hierarchy.
const std::string kV2Mount = "42 32 0:39 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string kV1CpuMount =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:10 - cgroup cgroup rw,cpu,cpuacct\n";
const std::string kV1MemoryMount = "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

struct QuotaCase {
  const char* what;
  std::string cgroup;     // /proc/self/cgroup
  std::string mountinfo;  // /proc/self/mountinfo
  std::map<std::string, std::string> files;
  std::optional<double> cpus;
};

TEST(CgroupCpuLimit, ReadsEveryLevelOfBothHierarchies) {
  const std::vector<QuotaCase> cases = {
      {"v2 without a quota", "0::/user.slice\n", kV2Mount,
       {{"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 quota of two CPUs", "0::/job\n", kV2Mount, {{"/sys/fs/cgroup/job/cpu.max", "200000 100000\n"}}, 2.0},
      {"v2 quota of a CPU and a half", "0::/job\n", kV2Mount, {{"/sys/fs/cgroup/job/cpu.max", "150000 100000\n"}},
       1.5},
      {"v2 quota without its period (100 ms)", "0::/job\n", kV2Mount, {{"/sys/fs/cgroup/job/cpu.max", "50000\n"}},
       0.5},
      {"v2: an ancestor's quota binds a group without one", "0::/a/b\n", kV2Mount,
       {{"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}, {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}}, 1.0},
      {"v2: the smallest level wins", "0::/a/b\n", kV2Mount,
       {{"/sys/fs/cgroup/cpu.max", "800000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}},
       3.0},
      {"v2 container: its own group mounted at the root", "0::/\n",
       "50 40 0:29 /kubepods/pod1/c1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "250000 100000\n"}}, 2.5},
      {"v2 mount point with an escaped space", "0::/g\n",
       "42 32 0:39 / /mnt/cgroup\\040two rw - cgroup2 cgroup2 rw\n",
       {{"/mnt/cgroup two/g/cpu.max", "100000 50000\n"}}, 2.0},
      {"v1 cpu controller shared with cpuacct", "4:memory:/x\n3:cpu,cpuacct:/jobs/one\n",
       kV1MemoryMount + kV1CpuMount,
       {{"/sys/fs/cgroup/cpu,cpuacct/jobs/one/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/jobs/one/cpu.cfs_period_us", "100000\n"}},
       3.0},
      {"v1 without a quota (-1)", "3:cpu,cpuacct:/\n", kV1CpuMount,
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 container: the group's path is the mount's root", "3:cpu,cpuacct:/docker/abc\n",
       "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       1.0},
      {"hybrid: the lower of the v1 and v2 quotas", "3:cpu,cpuacct:/\n0::/\n",
       kV1CpuMount + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/unified/cpu.max", "200000 100000\n"}},
       2.0},
      {"a controller named cpuset is not cpu", "2:cpuset:/\n",
       "35 32 0:32 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n",
       {{"/sys/fs/cgroup/cpuset/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"unreadable quota text", "0::/job\n", kV2Mount, {{"/sys/fs/cgroup/job/cpu.max", "two 100000\n"}},
       std::nullopt},
      {"zero period", "0::/job\n", kV2Mount, {{"/sys/fs/cgroup/job/cpu.max", "100000 0\n"}}, std::nullopt},
      {"no cgroup files at all", "", "", {}, std::nullopt},
      {"the group's hierarchy is not mounted", "0::/job\n", kV1MemoryMount,
       {{"/sys/fs/cgroup/job/cpu.max", "100000 100000\n"}}, std::nullopt},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = fsutil::make_private_dir(::testing::TempDir(), "cpu-cores-");
    std::map<std::string, std::string> files = c.files;
    if (!c.cgroup.empty()) files["/proc/self/cgroup"] = c.cgroup;
    if (!c.mountinfo.empty()) files["/proc/self/mountinfo"] = c.mountinfo;
    for (const auto& [path, text] : files) {
      fs::create_directories(fs::path(root + path).parent_path());
      std::ofstream(root + path) << text;
    }
    EXPECT_EQ(cgroup_cpu_limit(root), c.cpus);
    fsutil::remove_tree(root);
  }
}

TEST(UsableCpuCount, FollowsTheAffinityMask) {
  const int all = affinity_cpu_count();
  ASSERT_GE(all, 1);
  for (int count : {1, 2}) {
    if (count > all) continue;
    SCOPED_TRACE(count);
    testing::RestrictedMask mask(count);
    ASSERT_TRUE(mask.applied());
    EXPECT_EQ(affinity_cpu_count(), count);
    // A quota can only lower it further.
    EXPECT_GE(usable_cpu_count(), 1);
    EXPECT_LE(usable_cpu_count(), count);
  }
  EXPECT_EQ(affinity_cpu_count(), all);
}

}  // namespace
}  // namespace kovtan::cpu_cores
