// How many CPUs this process may really use: the processors its affinity mask allows, lowered to the CPU
// quota of its control groups where one is set. A machine's online processor count overstates both a
// process started under `taskset` and one in a container whose cgroup grants two CPUs of a 64-core host;
// sizing worker pools by it oversubscribes exactly the machines that have the least to spare.
// Thread-safety: stateless; every call reads the kernel's answer afresh.
#pragma once

#include <optional>
#include <string>

namespace kovtan::cpu_cores {

// The processors in the calling thread's affinity mask (a thread inherits its process's mask, so this is the
// process's unless a thread changed its own), at least 1; the online processor count when the mask cannot
// be read.
int affinity_cpu_count();

// The CPU time the process's control groups grant, in CPUs (quota / period), the smallest over the process's
// own group and every ancestor, in the cgroup v2 hierarchy (cpu.max) and the v1 "cpu" controller
// (cpu.cfs_quota_us, cpu.cfs_period_us); nothing when no level sets a quota or the files cannot be read.
// Every absolute path read (/proc/self/cgroup, /proc/self/mountinfo and the cgroup files) is taken under
// `root`, which only tests set.
std::optional<double> cgroup_cpu_limit(const std::string& root = "");

// affinity_cpu_count() lowered to cgroup_cpu_limit() rounded up, at least 1.
int usable_cpu_count();

}  // namespace kovtan::cpu_cores
