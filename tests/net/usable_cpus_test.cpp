// The CPU quota read from small fixture copies of /proc/self/cgroup, /proc/self/mountinfo and
// the cgroup files (v2 cpu.max, v1 cpu.cfs_quota_us and cpu.cfs_period_us), and the loop count
// it gives with the affinity mask.
#include "net/usable_cpus.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace morvi::net {
namespace {

// In a mountinfo line the fourth field is the cgroup directory that is mounted, here the root, and
// the fifth is the mount point. The filesystem type follows the lone dash.
constexpr const char* kMountV2 =
    "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// Both v1 hierarchies have the type cgroup. The controllers stand in the last field, and the cpu
// one is mounted at a directory whose name itself holds a comma.
constexpr const char* kMountsV1 =
    "33 25 0:28 / /sys/fs/cgroup/cpuset rw,nosuid,nodev,noexec,relatime shared:8 - cgroup cgroup rw,cpuset\n"
    "34 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n";

struct Case {
  const char* name;
  const char* self_cgroup;  // nullptr: the file is missing
  std::string mountinfo;
  // Keys are relative paths without a leading slash, so that they land below the temporary
  // directory.
  std::map<std::string, std::string> files;  // below the fixture's root
  // Empty when no quota is expected, whether because none is set or because the files cannot be
  // read or parsed.
  std::optional<unsigned> cpus;
};

class Fixture {
 public:
  explicit Fixture(const Case& c) {
    // A null pointer leaves the file out altogether, which differs from writing an empty one.
    if (c.self_cgroup != nullptr) dir_.write("proc/cgroup", c.self_cgroup);
    dir_.write("proc/mountinfo", c.mountinfo);
    for (const auto& [path, text] : c.files) dir_.write(path, text);
  }
  // The third path stands in for the filesystem root: the mount point /sys/fs/cgroup from
  // mountinfo is looked up as sys/fs/cgroup below it. The paths point into dir_, so keep the
  // Fixture in scope while they are read.
  CgroupFiles files() const {
    return CgroupFiles{dir_.path() / "proc/cgroup", dir_.path() / "proc/mountinfo", dir_.path()};
  }

 private:
  testing_support::TempDir dir_{"usable-cpus-"};
};

// The expected count is quota divided by period, rounded up: 150000 / 100000 gives 2, 50000 /
// 100000 gives 1 and 250000 / 100000 gives 3. In v2 the parents count too and the smallest quota
// wins, so 100000 in the service below 400000 in user.slice gives 1, while max in the service
// leaves the 300000 of user.slice, which gives 3.
TEST(CgroupCpuQuota, FromTheFixtureFiles) {
  // This is the mount point of kMountV2 followed by the path in self_cgroup. The two have to
  // agree, or the case would test a missing file instead of its quota.
  const std::string service = "sys/fs/cgroup/user.slice/morvi.service/";
  // Some rows turn on the lookup rather than the arithmetic. In the container row the mounted
  // directory /docker/abc equals the process's cgroup, so cpu.max lies right at the mount point.
  // In the row with a space, mountinfo writes it as the octal escape \040, which must be decoded
  // before the path is opened. In the hybrid row v1 gives 3 and v2 would give 1, and the v1
  // hierarchy that holds the cpu controller decides.
  const Case cases[] = {
      {"v2 quota of two CPUs", "0::/user.slice/morvi.service\n", kMountV2,
       {{service + "cpu.max", "200000 100000\n"}}, 2},
      {"v2 part of a CPU more is a CPU more", "0::/user.slice/morvi.service\n", kMountV2,
       {{service + "cpu.max", "150000 100000\n"}}, 2},
      {"v2 less than a CPU is one", "0::/user.slice/morvi.service\n", kMountV2,
       {{service + "cpu.max", "50000 100000\n"}}, 1},
      {"v2 max is no quota", "0::/user.slice/morvi.service\n", kMountV2, {{service + "cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 quota of the parent", "0::/user.slice/morvi.service\n", kMountV2,
       {{service + "cpu.max", "max 100000\n"}, {"sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"}}, 3},
      {"v2 smallest on the way up", "0::/user.slice/morvi.service\n", kMountV2,
       {{service + "cpu.max", "100000 100000\n"}, {"sys/fs/cgroup/user.slice/cpu.max", "400000 100000\n"}}, 1},
      {"v2 container's own cgroup mounted as the root", "0::/docker/abc\n",
       "1203 1190 0:26 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n",
       {{"sys/fs/cgroup/cpu.max", "250000 100000\n"}}, 3},
      {"v2 cgroup namespace", "0::/\n", kMountV2, {{"sys/fs/cgroup/cpu.max", "100000 50000\n"}}, 2},
      {"v2 mount point with a space", "0::/\n",
       "29 23 0:26 / /sys/fs/my\\040cgroup rw shared:4 - cgroup2 cgroup2 rw\n",
       {{"sys/fs/my cgroup/cpu.max", "200000 100000\n"}}, 2},
      {"v2 file missing", "0::/user.slice/morvi.service\n", kMountV2, {}, std::nullopt},
      {"v2 words instead of numbers", "0::/\n", kMountV2, {{"sys/fs/cgroup/cpu.max", "two hundred\n"}}, std::nullopt},
      {"v2 quota without period", "0::/\n", kMountV2, {{"sys/fs/cgroup/cpu.max", "200000\n"}}, std::nullopt},
      {"v2 hierarchy not mounted", "0::/\n", std::string(kMountsV1), {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"v1 cpu,cpuacct", "12:cpuset:/\n4:cpu,cpuacct:/user.slice\n", kMountsV1,
       {{"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 -1 is no quota", "4:cpu,cpuacct:/user.slice\n", kMountsV1,
       {{"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 without its period", "4:cpu,cpuacct:/user.slice\n", kMountsV1,
       {{"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "250000\n"}}, std::nullopt},
      {"v1 cpuset is not the cpu controller", "12:cpuset:/x\n", kMountsV1,
       {{"sys/fs/cgroup/cpuset/x/cpu.cfs_quota_us", "100000\n"}, {"sys/fs/cgroup/cpuset/x/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 holds the cpu controller on a hybrid system", "4:cpu,cpuacct:/s\n0::/s\n",
       std::string(kMountsV1) + "35 25 0:30 / /sys/fs/cgroup/unified rw shared:10 - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu,cpuacct/s/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/s/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/s/cpu.max", "100000 100000\n"}},
       3},
      {"no /proc/self/cgroup", nullptr, kMountV2, {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture fixture(c);
    // Comparing optionals checks both things at once: that a quota was found or not, and its
    // value.
    EXPECT_EQ(cgroup_cpu_quota(fixture.files()), c.cpus);
  }
}

// The result is the smaller of affinity and quota, but at least 1. An affinity of 64 with a quota
// of 2 gives 2, and 2 with a quota of 4 stays 2. An affinity of 0 gives 1 even beside a quota of
// 3, so there is always a loop to run.
TEST(UsableCpus, TheAffinityWithinTheQuotaAtLeastOne) {
  struct Row {
    unsigned affinity;
    std::optional<unsigned> quota;
    unsigned loops;
  };
  const Row rows[] = {
      {8, std::nullopt, 8}, {64, 2, 2}, {2, 4, 2}, {1, 1, 1}, {0, std::nullopt, 1}, {0, 3, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(usable_cpus(r.affinity, r.quota), r.loops) << r.affinity << " CPUs";
  }
}

}  // namespace
}  // namespace morvi::net
