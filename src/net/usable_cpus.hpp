#pragma once
// How many CPUs the process can keep busy, which is how many event loops it runs: the CPUs its
// affinity mask lets it run on, no more than its cgroup's CPU quota grants time for. A
// container allowed two CPUs' time on a 64-CPU host runs two loops; 64 would be throttled
// together and answer later, not faster.
//
// The quota is read from the process's own cgroup as /proc/self/cgroup names it, in the
// hierarchy the mount table shows: cgroup v2 `cpu.max` ("<quota> <period>" or "max <period>"),
// or, where the cpu controller is mounted as cgroup v1, `cpu.cfs_quota_us` (-1: none) over
// `cpu.cfs_period_us`. A quota set further up the hierarchy bounds the process as well: the
// smallest on the way up to the hierarchy's root holds. A missing or unreadable file, or one
// that does not hold what it should, counts as no quota.

#include <filesystem>
#include <optional>

namespace morvi::net {

// Where the files are read; tests point them at fixture files.
struct CgroupFiles {
  std::filesystem::path self_cgroup = "/proc/self/cgroup";
  std::filesystem::path self_mountinfo = "/proc/self/mountinfo";
  // Put in front of the mount points the mount table names (empty: the real file system).
  std::filesystem::path root;
};

// The CPU quota in whole CPUs, rounded up (at least 1); none when there is no quota.
std::optional<unsigned> cgroup_cpu_quota(const CgroupFiles& files = {});

// The smaller of the CPUs the process may run on and its quota, at least 1.
unsigned usable_cpus(unsigned affinity_cpus, std::optional<unsigned> quota_cpus);

// usable_cpus for this process: its affinity mask (the machine's processors when the mask
// cannot be read) and its cgroup quota.
unsigned usable_cpus();

}  // namespace morvi::net
