// cgroup_staged_test.cpp: cgroup discovery and reading on staged trees (a
// directory of files this test writes, and a /proc/self/cgroup and
// mountinfo pair pointing into it), the parsers of the cgroup files, and
// the container-scope arithmetic, against hand-worked expectations.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cgroup_discovery.hpp"
#include "cgroup_files.hpp"
#include "cgroup_reader.hpp"
#include "container_figures.hpp"
#include "staged_tree.hpp"

namespace ud = utilization_monitor_detail;

namespace {

// Runs the cgroup code on files written for each test, so the results do not depend on the
// machine's own cgroups. The table-driven cases write a tree, let the resolver pick directories
// from a mountinfo and a cgroup file, and compare the directories and the sample read from them.
// Separate tests feed text straight to the parsers, open kernel files and paths in awkward forms,
// and turn pairs of hand-built samples into limit, usage and throttling figures. The tables are
// turned into tests by gtest before main's tests run, and each test makes its own tree, so no
// files pass from one to another.
const char* const kDirectory = nullptr;  // a File whose text is this is a directory

// One entry to stage, with its path relative to the tree's root. An empty text still means a file,
// an empty one; only the null pointer means a directory.
struct File {
  const char* path;
  const char* text;
};

// Where a controller's files are expected to be found. Version 1 or 2 is the cgroup version of the
// hierarchy, and 0 goes with an empty directory when the resolver should find none.
struct Where {
  int version;
  const char* directory;  // relative to the tree; "" when none
};

// The sample a case should yield. Each has-flag guards the values after it: where the flag is
// false they are only placeholders (0, or -1 for the level) and the test does not compare them.
struct Expected {
  // True also when there is no limit to find, as in no_cgroup_mounted or with a quota of "max". It
  // turns false when a quota, period or cpuset file is there but cannot be read or believed, so
  // "unlimited" and "don't know" stay apart.
  bool limitKnown;
  bool hasQuota;
  // Quota divided by period, taken from the tightest directory on the way up. In
  // subtree_mount_root_process_below_it the worker allows 300000/100000 = 3 CPUs and its parent
  // 100000/100000 = 1, so 1.0 is expected.
  double quotaCpus;
  // Levels above the process's own cgroup at which that quota was found: 0 for its own directory,
  // 1 for the parent. In v2_parent_quota_is_tighter app.service has "max" and system.slice
  // 150000/100000, which gives 1.5 CPUs at level 1.
  int quotaLevel;
  bool hasCpuset;
  // The number of CPUs in the list, not the highest CPU number: "0-3,8,10-11" is 4 + 1 + 2 = 7.
  int cpusetCpus;
  // Expected only together with a quota, and the counters come from the cpu.stat beside that
  // quota. With the quota in system.slice, 40 and 10 are expected from there, not the 7 and 1 of
  // app.service.
  bool hasThrottling;
  unsigned long long nrPeriods;
  unsigned long long nrThrottled;
  bool hasUsage;
  // The v1 file cpuacct.usage is in nanoseconds already and is expected unchanged; the v2 field
  // usage_usec is multiplied by 1000. So 5000000 becomes 5000000000, and 9223372036854775 becomes
  // 9223372036854775000, which still fits 64 unsigned bits but not 64 signed ones.
  unsigned long long usageNanoseconds;
};

// One staged machine and what should be found on it. cpu, usage and cpuset are expected separately
// because on v1 each can sit in a hierarchy of its own, and on a hybrid host one may even come
// from v2 while another comes from v1.
struct StagedCase {
  const char* name;
  std::vector<File> files;
  const char* mountinfo;  // "@" stands for the tree's root
  // Written out unchanged, without "@": the paths in it are relative to a hierarchy and not to the
  // file system.
  const char* cgroup;
  Where cpu;
  Where usage;
  Where cpuset;
  Expected sample;
};

// Mount lines shared by several cases.
const char* const kHybridMounts =
    "36 27 0:32 / @/fs rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / @/fs/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n"
    "38 36 0:34 / @/fs/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "39 36 0:35 / @/fs/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "40 36 0:36 / @/fs/memory rw,relatime - cgroup cgroup rw,memory\n"
    "45 36 0:41 / @/fs/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
    "46 36 0:42 / @/fs/unified rw,relatime - cgroup2 cgroup2 rw\n";

// The directory expected is the mount point plus the cgroup path with the mount's root taken off
// its front. Root /docker/abc and path /docker/abc/worker give m/worker; root /kubepods/pod1/c1
// with the same path gives the mount point itself. A path that does not lie under the mount's
// root, such as /../x under /, gives nothing. The table is a local static, built at the first
// call, so the test registration below can use it during static initialization.
const std::vector<StagedCase>& stagedCases() {
  static const std::vector<StagedCase> cases = {
      {"v2_parent_quota_is_tighter",
       {{"cg/cpu.stat", "usage_usec 999\n"},
        {"cg/system.slice/cpu.max", "150000 100000\n"},
        {"cg/system.slice/cpu.stat",
         "usage_usec 100\nuser_usec 60\nsystem_usec 40\nnr_periods 40\n"
         "nr_throttled 10\nthrottled_usec 3\n"},
        {"cg/system.slice/app.service/cpu.max", "max 100000\n"},
        {"cg/system.slice/app.service/cpu.stat",
         "usage_usec 5000000\nuser_usec 1\nsystem_usec 2\nnr_periods 7\n"
         "nr_throttled 1\nthrottled_usec 3\n"},
        {"cg/system.slice/app.service/cpuset.cpus.effective", "0-3,8,10-11\n"}},
       "30 25 0:26 / @/cg rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 "
       "cgroup2 rw,nsdelegate\n",
       "0::/system.slice/app.service\n",
       {2, "cg/system.slice/app.service"},
       {2, "cg/system.slice/app.service"},
       {2, "cg/system.slice/app.service"},
       {true, true, 1.5, 1, true, 7, true, 40, 10, true, 5000000000ULL}},

      {"v1_apart_host_namespace",
       {{"v1/cpu/cpu.cfs_quota_us", "-1\n"},
        {"v1/cpu/cpu.cfs_period_us", "100000\n"},
        {"v1/cpu/docker/cpu.cfs_quota_us", "-1\n"},
        {"v1/cpu/docker/cpu.cfs_period_us", "100000\n"},
        {"v1/cpu/docker/abc/cpu.cfs_quota_us", "250000\n"},
        {"v1/cpu/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"v1/cpu/docker/abc/cpu.stat",
         "nr_periods 100\nnr_throttled 25\nthrottled_time 5\n"},
        {"v1/cpuacct/docker/abc/cpuacct.usage", "123456789\n"},
        {"v1/cpuset/docker/abc/cpuset.effective_cpus", "0-1\n"}},
       "21 20 0:20 / @/v1/cpu rw - cgroup cgroup rw,cpu\n"
       "22 20 0:21 / @/v1/cpuacct rw - cgroup cgroup rw,cpuacct\n"
       "23 20 0:22 / @/v1/cpuset rw - cgroup cgroup rw,cpuset\n",
       "5:cpuset:/docker/abc\n4:cpuacct:/docker/abc\n3:cpu:/docker/abc\n"
       "1:name=systemd:/docker/abc\n",
       {1, "v1/cpu/docker/abc"},
       {1, "v1/cpuacct/docker/abc"},
       {1, "v1/cpuset/docker/abc"},
       {true, true, 2.5, 0, true, 2, true, 100, 25, true, 123456789ULL}},

      {"v1_together_subtree_mount_root",
       {{"fs/cpu,cpuacct/cpu.cfs_quota_us", "50000\n"},
        {"fs/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"fs/cpu,cpuacct/cpu.stat", "nr_periods 0\nnr_throttled 0\n"},
        {"fs/cpu,cpuacct/cpuacct.usage", "42\n"}},
       "41 36 0:35 /kubepods/pod1/c1 @/fs/cpu,cpuacct ro,nosuid - cgroup "
       "cgroup rw,cpu,cpuacct\n",
       "3:cpu,cpuacct:/kubepods/pod1/c1\n",
       {1, "fs/cpu,cpuacct"},
       {1, "fs/cpu,cpuacct"},
       {0, ""},
       {true, true, 0.5, 0, false, 0, true, 0, 0, true, 42}},

      {"subtree_mount_root_process_below_it",
       {{"m/cpu.cfs_quota_us", "100000\n"},
        {"m/cpu.cfs_period_us", "100000\n"},
        {"m/cpu.stat", "nr_periods 9\nnr_throttled 3\n"},
        {"m/worker/cpu.cfs_quota_us", "300000\n"},
        {"m/worker/cpu.cfs_period_us", "100000\n"},
        {"m/worker/cpuacct.usage", "7\n"}},
       "41 36 0:35 /docker/abc @/m rw - cgroup cgroup rw,cpu,cpuacct\n",
       "3:cpu,cpuacct:/docker/abc/worker\n",
       {1, "m/worker"},
       {1, "m/worker"},
       {0, ""},
       {true, true, 1.0, 1, false, 0, true, 9, 3, true, 7}},

      {"hybrid_v1_controllers_beside_v2",
       {{"fs/cpu/cpu.cfs_quota_us", "-1\n"},
        {"fs/cpu/cpu.cfs_period_us", "100000\n"},
        {"fs/cpu/app/cpu.cfs_quota_us", "-1\n"},
        {"fs/cpu/app/cpu.cfs_period_us", "100000\n"},
        {"fs/cpuacct/app/cpuacct.usage", "1000\n"},
        {"fs/cpuset/app/cpuset.effective_cpus", "0-14\n"},
        {"fs/unified/app/cpu.stat", "usage_usec 5\n"}},
       kHybridMounts,
       "9:name=systemd:/app\n4:memory:/app\n3:cpuset:/app\n2:cpuacct:/app\n"
       "1:cpu:/app\n0::/app\n",
       {1, "fs/cpu/app"},
       {1, "fs/cpuacct/app"},
       {1, "fs/cpuset/app"},
       {true, false, 0.0, -1, true, 15, false, 0, 0, true, 1000}},

      {"hybrid_without_cpuacct_counts_in_v2",
       {{"fs/cpu/app/cpu.cfs_quota_us", "80000\n"},
        {"fs/cpu/app/cpu.cfs_period_us", "40000\n"},
        {"fs/cpu/app/cpu.stat", "nr_periods 4\nnr_throttled 4\n"},
        {"fs/unified/app/cpu.stat",
         "usage_usec 9223372036854775\nuser_usec 1\nsystem_usec 0\n"}},
       "37 36 0:33 / @/fs/cpu rw - cgroup cgroup rw,cpu\n"
       "46 36 0:42 / @/fs/unified rw - cgroup2 cgroup2 rw\n",
       "2:cpuacct:/app\n1:cpu:/app\n0::/app\n",
       {1, "fs/cpu/app"},
       {2, "fs/unified/app"},
       {0, ""},
       {true, true, 2.0, 0, false, 0, true, 4, 4, true,
        9223372036854775000ULL}},

      {"private_namespace_fresh_mount",
       {{"cg/cpu.max", "50000 100000\n"},
        {"cg/cpu.stat", "usage_usec 3\nnr_periods 2\nnr_throttled 1\n"},
        {"old/cpu.max", "max 100000\n"}},
       // The mount from before the namespace shows its root outside it.
       "30 25 0:26 /../.. @/old rw - cgroup2 cgroup2 rw\n"
       "31 25 0:26 / @/cg rw - cgroup2 cgroup2 rw\n",
       "0::/\n",
       {2, "cg"},
       {2, "cg"},
       {0, ""},
       {true, true, 0.5, 0, false, 0, true, 2, 1, true, 3000}},

      // One hierarchy at two places (a second mount of the same
      // superblock): one cgroup, read through the first mount only.
      {"hierarchy_mounted_twice",
       {{"a/app/cpu.max", "50000 100000\n"},
        {"a/app/cpu.stat", "usage_usec 3\nnr_periods 2\nnr_throttled 1\n"},
        {"b/app/cpu.max", "50000 100000\n"},
        {"b/app/cpu.stat", "usage_usec 3\nnr_periods 2\nnr_throttled 1\n"}},
       "30 25 0:26 / @/a rw - cgroup2 cgroup2 rw\n"
       "31 25 0:26 / @/b rw - cgroup2 cgroup2 rw\n",
       "0::/app\n",
       {2, "a/app"},
       {2, "a/app"},
       {0, ""},
       {true, true, 0.5, 0, false, 0, true, 2, 1, true, 3000}},

      {"namespace_sibling_is_not_under_own_mount",
       // "/../x" is a sibling of this namespace's root; the mount at @/cg/mine
       // holds that root, and @/cg/mine/../x is some other directory.
       {{"cg/mine/cpu.max", "max 100000\n"},
        {"cg/x/cpu.max", "50000 100000\n"},
        {"cg/x/cpu.stat", "usage_usec 1\n"}},
       "31 25 0:26 / @/cg/mine rw - cgroup2 cgroup2 rw\n",
       "0::/../x\n",
       {0, ""},
       {0, ""},
       {0, ""},
       {true, false, 0.0, -1, false, 0, false, 0, 0, false, 0}},

      {"no_quota_anywhere",
       {{"cg/cpu.max", "max 100000\n"},
        {"cg/a/cpu.max", "max 50000\n"},
        {"cg/a/cpu.stat", "usage_usec 0\n"}},
       "31 25 0:26 / @/cg rw - cgroup2 cgroup2 rw\n",
       "0::/a\n",
       {2, "cg/a"},
       {2, "cg/a"},
       {0, ""},
       {true, false, 0.0, -1, false, 0, false, 0, 0, true, 0}},

      {"escaped_mount_point",
       {{"my cgroups/a/cpu.max", "200000 100000\n"},
        {"my cgroups/a/cpu.stat", "usage_usec 1\nnr_periods 1\nnr_throttled 0\n"}},
       "31 25 0:26 / @/my\\040cgroups rw - cgroup2 cgroup2 rw\n",
       "0::/a\n",
       {2, "my cgroups/a"},
       {2, "my cgroups/a"},
       {0, ""},
       {true, true, 2.0, 0, false, 0, true, 1, 0, true, 1000}},

      {"no_cgroup_mounted",
       {},
       "22 1 8:1 / / rw,relatime - ext4 /dev/root rw\n",
       "0::/\n",
       {0, ""},
       {0, ""},
       {0, ""},
       {true, false, 0.0, -1, false, 0, false, 0, 0, false, 0}},

      {"cgroup_directory_missing",
       {{"cg/cpu.max", "100000 100000\n"}},
       "31 25 0:26 / @/cg rw - cgroup2 cgroup2 rw\n",
       "0::/gone\n",
       {0, ""},
       {0, ""},
       {0, ""},
       {true, false, 0.0, -1, false, 0, false, 0, 0, false, 0}},

      // Bad sources: the source is missing for the sample, nothing else.
      {"garbage_quota",
       {{"cg/a/cpu.max", "lots 100000\n"},
        {"cg/a/cpu.stat", "usage_usec 2\n"}},
       "31 25 0:26 / @/cg rw - cgroup2 cgroup2 rw\n",
       "0::/a\n",
       {2, "cg/a"},
       {2, "cg/a"},
       {0, ""},
       {false, false, 0.0, -1, false, 0, false, 0, 0, true, 2000}},

      {"quota_past_2_63",
       {{"m/cpu.cfs_quota_us", "9223372036854775808\n"},
        {"m/cpu.cfs_period_us", "100000\n"},
        {"m/cpuacct.usage", "9223372036854775809\n"}},
       "41 36 0:35 / @/m rw - cgroup cgroup rw,cpu,cpuacct\n",
       "3:cpu,cpuacct:/\n",
       {1, "m"},
       {1, "m"},
       {0, ""},
       {false, false, 0.0, -1, false, 0, false, 0, 0, true,
        9223372036854775809ULL}},

      {"usage_past_2_64_and_zero_period",
       {{"m/cpu.cfs_quota_us", "50000\n"},
        {"m/cpu.cfs_period_us", "0\n"},
        {"m/cpuacct.usage", "18446744073709551616\n"}},
       "41 36 0:35 / @/m rw - cgroup cgroup rw,cpu,cpuacct\n",
       "3:cpu,cpuacct:/\n",
       {1, "m"},
       {1, "m"},
       {0, ""},
       {false, false, 0.0, -1, false, 0, false, 0, 0, false, 0}},

      {"truncated_cpu_stat_and_unreadable_quota",
       {{"cg/a/cpu.max", kDirectory},
        {"cg/a/cpu.stat", "usage_usec 12"}},
       "31 25 0:26 / @/cg rw - cgroup2 cgroup2 rw\n",
       "0::/a\n",
       {2, "cg/a"},
       {2, "cg/a"},
       {0, ""},
       {false, false, 0.0, -1, false, 0, false, 0, 0, false, 0}},

      {"bad_cpuset_list",
       {{"v1/cpu/a/cpu.cfs_quota_us", "-1\n"},
        {"v1/cpu/a/cpu.cfs_period_us", "100000\n"},
        {"v1/cpuset/a/cpuset.effective_cpus", "0-3,\n"}},
       "21 20 0:20 / @/v1/cpu rw - cgroup cgroup rw,cpu\n"
       "23 20 0:22 / @/v1/cpuset rw - cgroup cgroup rw,cpuset\n",
       "3:cpuset:/a\n2:cpu:/a\n",
       {1, "v1/cpu/a"},
       {0, ""},
       {1, "v1/cpuset/a"},
       {false, false, 0.0, -1, false, 0, false, 0, 0, false, 0}},

      // Values no kernel writes: a period past 1 s (2^64 - 1 us), a quota
      // below 1 ms, a cpuset of two billion CPUs. Each leaves the limit
      // unknown rather than a limit of 1e-13 CPUs or two billion.
      {"v2_period_past_the_kernels_second",
       {{"cg/a/cpu.max", "50000 18446744073709551615\n"},
        {"cg/a/cpu.stat", "usage_usec 2\n"}},
       "31 25 0:26 / @/cg rw - cgroup2 cgroup2 rw\n",
       "0::/a\n",
       {2, "cg/a"},
       {2, "cg/a"},
       {0, ""},
       {false, false, 0.0, -1, false, 0, false, 0, 0, true, 2000}},

      {"v1_period_past_the_kernels_second",
       {{"m/cpu.cfs_quota_us", "50000\n"},
        {"m/cpu.cfs_period_us", "1000001\n"},
        {"m/cpuacct.usage", "7\n"}},
       "41 36 0:35 / @/m rw - cgroup cgroup rw,cpu,cpuacct\n",
       "3:cpu,cpuacct:/\n",
       {1, "m"},
       {1, "m"},
       {0, ""},
       {false, false, 0.0, -1, false, 0, false, 0, 0, true, 7}},

      {"v1_quota_below_a_millisecond",
       {{"m/cpu.cfs_quota_us", "999\n"},
        {"m/cpu.cfs_period_us", "100000\n"},
        {"m/cpuacct.usage", "7\n"}},
       "41 36 0:35 / @/m rw - cgroup cgroup rw,cpu,cpuacct\n",
       "3:cpu,cpuacct:/\n",
       {1, "m"},
       {1, "m"},
       {0, ""},
       {false, false, 0.0, -1, false, 0, false, 0, 0, true, 7}},

      {"cpuset_of_two_billion_cpus",
       {{"v1/cpu/a/cpu.cfs_quota_us", "-1\n"},
        {"v1/cpu/a/cpu.cfs_period_us", "100000\n"},
        {"v1/cpuset/a/cpuset.effective_cpus", "0-2147483646\n"}},
       "21 20 0:20 / @/v1/cpu rw - cgroup cgroup rw,cpu\n"
       "23 20 0:22 / @/v1/cpuset rw - cgroup cgroup rw,cpuset\n",
       "3:cpuset:/a\n2:cpu:/a\n",
       {1, "v1/cpu/a"},
       {0, ""},
       {1, "v1/cpuset/a"},
       {false, false, 0.0, -1, false, 0, false, 0, 0, false, 0}},

      {"quota_and_period_at_the_kernels_bounds",
       {{"cg/a/cpu.max", "1000 1000000\n"},
        {"cg/a/cpu.stat", "usage_usec 2\n"}},
       "31 25 0:26 / @/cg rw - cgroup2 cgroup2 rw\n",
       "0::/a\n",
       {2, "cg/a"},
       {2, "cg/a"},
       {0, ""},
       {true, true, 0.001, 0, false, 0, false, 0, 0, true, 2000}},

      {"empty_and_damaged_proc_files",
       {{"cg/a/cpu.max", "100000 100000\n"}},
       "garbage\n31 25 0:26 / @/cg rw - cgroup2\n"
       "31 25 0:26 / @/cg rw - cgroup2 cgroup2 rw\n",
       "no colons\n1::/x\n0::relative\n0::/a\n",
       {2, "cg/a"},
       {2, "cg/a"},
       {0, ""},
       {true, true, 1.0, 0, false, 0, false, 0, 0, false, 0}},
  };
  return cases;
}

class StagedCgroups : public ::testing::TestWithParam<StagedCase> {};

// Turns an absolute path into the form the tables use. The slash is part of the comparison, so
// with a root of /tmp/t the path /tmp/tx/a does not count as inside. An empty path stays empty and
// matches the "" of a location that was not found.
std::string relativeTo(const staged::Tree& tree, const std::string& path) {
  if (path.empty()) return "";
  if (path.compare(0, tree.root().size() + 1, tree.root() + "/") == 0) {
    return path.substr(tree.root().size() + 1);
  }
  // No table entry looks like this, so a directory outside the tree fails the comparison and the
  // message shows which one it was.
  return "outside the tree: " + path;
}

// Writes the files, and makes the directories, of a case.
void stage(staged::Tree& tree, const std::vector<File>& files) {
  // Nothing here makes the parent directories of nested paths first; the cases rely on write and
  // mkdirs to do that.
  for (const File& f : files) {
    // This compares pointers, not text. The null has to be caught here, before the text is handed
    // on as a string.
    if (f.text == kDirectory) {
      tree.mkdirs(f.path);
    } else {
      tree.write(f.path, f.text);
    }
  }
}

// The order matters: the files must exist before resolve(), because a directory that is missing is
// not chosen (cgroup_directory_missing), and the sample is read from the directories resolve()
// chose.
TEST_P(StagedCgroups, ResolvesAndReadsAsWorkedOut) {
  const StagedCase& c = GetParam();
  staged::Tree tree;
  stage(tree, c.files);
  tree.write("proc/cgroup", c.cgroup);
  // Only the mountinfo goes through rooted(), since its mount points are real paths that must lead
  // into the tree. The mount roots in it, such as /docker/abc, carry no "@" and stay as they are.
  tree.write("proc/mountinfo", tree.rooted(c.mountinfo));

  // The reader takes the paths of both proc files as arguments, so it sees the staged mounts
  // instead of those of the process running the test.
  ud::CgroupReader reader(tree.root() + "/proc/cgroup",
                          tree.root() + "/proc/mountinfo");
  reader.resolve();
  // The locations are compared before sample() is called, because sampling may resolve again after
  // a failed read, as FailingReadsResolveWithBackoff shows.
  const ud::CgroupLocations& where = reader.locations();
  EXPECT_EQ(c.cpu.version, where.cpu.version);
  EXPECT_EQ(c.cpu.directory, relativeTo(tree, where.cpu.directory));
  EXPECT_EQ(c.usage.version, where.usage.version);
  EXPECT_EQ(c.usage.directory, relativeTo(tree, where.usage.directory));
  EXPECT_EQ(c.cpuset.version, where.cpuset.version);
  EXPECT_EQ(c.cpuset.directory, relativeTo(tree, where.cpuset.directory));

  ud::CgroupSample s;
  reader.sample(s);
  const Expected& e = c.sample;
  EXPECT_EQ(e.limitKnown, s.limitKnown);
  EXPECT_EQ(e.hasQuota, s.hasQuota);
  // The flags were compared just above. The values are compared only when both sides have them, so
  // a wrong flag is reported once and placeholders are not held against real values.
  if (e.hasQuota && s.hasQuota) {
    EXPECT_DOUBLE_EQ(e.quotaCpus, s.quotaCpus);
    EXPECT_EQ(e.quotaLevel, s.quotaLevel);
  }
  EXPECT_EQ(e.hasCpuset, s.hasCpuset);
  if (e.hasCpuset && s.hasCpuset) {
    EXPECT_EQ(e.cpusetCpus, s.cpusetCpus);
  }
  EXPECT_EQ(e.hasThrottling, s.hasThrottling);
  if (e.hasThrottling && s.hasThrottling) {
    EXPECT_EQ(e.nrPeriods, s.nrPeriods);
    EXPECT_EQ(e.nrThrottled, s.nrThrottled);
  }
  EXPECT_EQ(e.hasUsage, s.hasUsage);
  if (e.hasUsage && s.hasUsage) {
    EXPECT_EQ(e.usageNanoseconds, s.usageNanoseconds);
  }
}

// The case name becomes the last part of the test name, as in
// Trees/StagedCgroups.ResolvesAndReadsAsWorkedOut/garbage_quota. gtest accepts only letters,
// digits and underscores there and wants no duplicates, so new case names must keep to that.
INSTANTIATE_TEST_SUITE_P(Trees, StagedCgroups, ::testing::ValuesIn(stagedCases()),
                         [](const ::testing::TestParamInfo<StagedCase>& info) {
                           return std::string(info.param.name);
                         });

// Another process's cgroups through its own mounts, as a sidecar with a
// cgroup namespace and a cgroupfs of its own finds them: its mountinfo's
// roots and its cgroup paths are both written relative to the reader's
// namespace, and its mount points lie under its root ("@/target").
struct TargetCase {
  const char* name;
  // Staged on top of kAppFiles, which each case gets; a case lists only what it needs beyond
  // those.
  std::vector<File> files;
  const char* mountinfo;        // this process's
  const char* targetMountinfo;  // nullptr: unreadable
  const char* cgroup;           // the target's, as this process reads it
  Where cpu;
  Where usage;
  Where cpuset;
  // The v2 directory, looked for on its own even when cpu and usage come from v1. In the sidecar
  // case cpu is version 1 while this is version 2; with only a "0::" line all three name the same
  // v2 directory.
  Where unified;
  // The mount point through which the cpu directory was found, so no level above it is read. For
  // host/cpu/app it is host/cpu; where the cgroup is itself the mount's root, as in the sidecar
  // case, it equals the cpu directory. It is empty when no cpu directory was found.
  const char* cpuTop;  // where the walk up for quotas stops
};

// Both have a namespace and a cgroupfs of their own on a hybrid host; the
// mounts from before (root "/..", now covered) are still listed.
const char* const kReaderMounts =
    "436 435 0:32 / @/own rw - tmpfs tmpfs rw\n"
    "437 436 0:33 /.. @/own/cpu rw - cgroup cgroup rw,cpu\n"
    "446 436 0:42 /.. @/own/unified rw - cgroup2 cgroup2 rw\n"
    "466 436 0:79 / @/own rw - tmpfs none rw\n"
    "467 466 0:33 / @/own/cpu rw - cgroup none rw,cpu\n"
    "468 466 0:34 / @/own/cpuacct rw - cgroup none rw,cpuacct\n"
    "469 466 0:42 / @/own/unified rw - cgroup2 none rw\n";
// These mount points have no "@" because they are paths as the target sees them; the resolver puts
// the target's root in front. The first cpu line, with root "/..", would lead to cpu/app, but the
// tmpfs mounted later at /sys/fs/cgroup covers it. The later cpu line has the root "/../app", so
// for the path /../app the directory is the mount point itself.
const char* const kTargetMounts =
    "396 395 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
    "397 396 0:33 /.. /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
    "406 396 0:42 /.. /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
    "426 396 0:78 / /sys/fs/cgroup rw - tmpfs none rw\n"
    "427 426 0:33 /../app /sys/fs/cgroup/cpu rw - cgroup none rw,cpu\n"
    "428 426 0:34 /../app /sys/fs/cgroup/cpuacct rw - cgroup none rw,cpuacct\n"
    "429 426 0:42 /../app /sys/fs/cgroup/unified rw - cgroup2 none rw\n";
// The first three are where the sidecar case should end up. The others are a trap: own/cpu and its
// neighbours have to exist for "own/cpu/../app" to lead to own/app, so a resolver that simply
// joined the strings would find a directory there and fail the comparison.
const char* const kAppFiles[] = {"target/sys/fs/cgroup/cpu/cpu.cfs_quota_us",
                                 "target/sys/fs/cgroup/cpuacct/cpuacct.usage",
                                 "target/sys/fs/cgroup/unified/cpu.stat",
                                 // What "/../app" under its own mounts would
                                 // name, were ".." walked.
                                 "own/cpu/cgroup.procs",
                                 "own/cpuacct/cgroup.procs",
                                 "own/unified/cgroup.procs",
                                 "own/app/cpu.cfs_quota_us",
                                 "own/app/cpuacct.usage",
                                 "own/app/cpu.stat"};

// In the sidecar case the reader's mounts with root "/" do not hold /../app, and those with root
// "/.." would name own/cpu/app, which is not staged, so the target's mounts are used. In
// own_mounts_win_where_they_hold_it root "/.." leaves /app, host/cpu/app exists, and it is
// preferred although the target's mounts hold the same cgroup.
const std::vector<TargetCase>& targetCases() {
  static const std::vector<TargetCase> cases = {
      {"sidecar_reads_through_the_targets_mounts",
       {},
       kReaderMounts,
       kTargetMounts,
       "2:cpuacct:/../app\n1:cpu:/../app\n0::/../app\n",
       {1, "target/sys/fs/cgroup/cpu"},
       {1, "target/sys/fs/cgroup/cpuacct"},
       {0, ""},
       {2, "target/sys/fs/cgroup/unified"},
       "target/sys/fs/cgroup/cpu"},

      {"below_the_targets_namespace_root",
       {{"target/sys/fs/cgroup/unified/worker/cpu.max", "max 100000\n"}},
       kReaderMounts,
       kTargetMounts,
       "0::/../app/worker\n",
       {2, "target/sys/fs/cgroup/unified/worker"},
       {2, "target/sys/fs/cgroup/unified/worker"},
       {0, ""},
       {2, "target/sys/fs/cgroup/unified/worker"},
       "target/sys/fs/cgroup/unified"},

      {"own_mounts_win_where_they_hold_it",
       // The host's hierarchy mounted here too ("/.." is its root here).
       {{"host/cpu/app/cpu.cfs_quota_us", "-1\n"}},
       "50 20 0:33 /.. @/host/cpu rw - cgroup cgroup rw,cpu\n",
       kTargetMounts,
       "1:cpu:/../app\n",
       {1, "host/cpu/app"},
       {0, ""},
       {0, ""},
       {0, ""},
       "host/cpu"},

      {"target_mountinfo_unreadable",
       {},
       kReaderMounts,
       nullptr,
       "2:cpuacct:/../app\n1:cpu:/../app\n0::/../app\n",
       {0, ""},
       {0, ""},
       {0, ""},
       {0, ""},
       ""},

      {"target_mounts_of_other_cgroups",
       {},
       kReaderMounts,
       kTargetMounts,
       "2:cpuacct:/../other\n1:cpu:/../other\n0::/../other\n",
       {0, ""},
       {0, ""},
       {0, ""},
       {0, ""},
       ""},
  };
  // In target_mounts_of_other_cgroups the path /../other is not under /../app, and the covered
  // "/.." mounts would need a directory named other, which is not staged; so nothing may be found,
  // rather than the target's mount points.
  return cases;
}

class TargetCgroups : public ::testing::TestWithParam<TargetCase> {};

// Resolves the same tree twice, first with the file system check off to see which directories are
// chosen, then with it on to see which of them are refused.
TEST_P(TargetCgroups, ResolvesThroughTheTargetsRoot) {
  const TargetCase& c = GetParam();
  staged::Tree tree;
  // No sample is taken in this test, so the content does not matter; the files are there to make
  // their directories exist.
  for (const char* path : kAppFiles) tree.write(path, "0\n");
  stage(tree, c.files);
  tree.write("proc/cgroup", c.cgroup);
  tree.write("proc/mountinfo", tree.rooted(c.mountinfo));
  // Describes the other process: where its mountinfo can be read, and the prefix under which its
  // root directory can be reached from here.
  ud::TargetView target;
  target.mountinfoPath = tree.root() + "/proc/target-mountinfo";
  target.root = tree.root() + "/target";
  target.checkFilesystem = false;  // the tree is no cgroupfs
  // For a null the path stays set but no file is written, so opening it fails. That is how an
  // unreadable mountinfo is staged.
  if (c.targetMountinfo != nullptr) {
    tree.write("proc/target-mountinfo", c.targetMountinfo);
  }

  const ud::CgroupLocations where =
      ud::resolveCgroups((tree.root() + "/proc/cgroup").c_str(),
                         (tree.root() + "/proc/mountinfo").c_str(), target);
  // Both arrays list cpu, usage, cpuset and unified in this order, so the index in a failure's
  // trace tells which one was wrong; keep them and the strict array below in step.
  const Where expected[] = {c.cpu, c.usage, c.cpuset, c.unified};
  const ud::CgroupLocation* found[] = {&where.cpu, &where.usage, &where.cpuset,
                                       &where.unified};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].version, found[i]->version);
    EXPECT_EQ(expected[i].directory, relativeTo(tree, found[i]->directory));
  }
  // Checked separately from the directory because a wrong top would go unseen above: the directory
  // could be right while the walk for quotas stops too early or leaves the mount.
  EXPECT_EQ(c.cpuTop, relativeTo(tree, where.cpu.top));

  // Off a cgroup filesystem, the same directories are refused.
  target.checkFilesystem = true;
  const ud::CgroupLocations checked =
      ud::resolveCgroups((tree.root() + "/proc/cgroup").c_str(),
                         (tree.root() + "/proc/mountinfo").c_str(), target);
  const ud::CgroupLocation* strict[] = {&checked.cpu, &checked.usage,
                                        &checked.cpuset, &checked.unified};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Only a directory reached through the target's root must vanish under the check.
    // host/cpu/app, found through the reader's own mounts, is still expected with version 1
    // although it is no cgroupfs either. An empty path does not match the prefix, and its version
    // is 0 in both runs.
    const bool throughTarget =
        relativeTo(tree, found[i]->directory).compare(0, 7, "target/") == 0;
    EXPECT_EQ(throughTarget ? 0 : found[i]->version, strict[i]->version);
  }
}

INSTANTIATE_TEST_SUITE_P(Views, TargetCgroups, ::testing::ValuesIn(targetCases()),
                         [](const ::testing::TestParamInfo<TargetCase>& info) {
                           return std::string(info.param.name);
                         });

// The kernel rewrites a file in place (a quota changed at run time): the
// descriptor kept open sees the new text on the next reading. (A cgroup
// removed under the reader is a live test: only cgroupfs fails such reads.)
TEST(CgroupReader, SeesAQuotaChangedAtRunTime) {
  // The proc files are staged once and not touched again; only cpu.max and cpu.stat change between
  // the two samples.
  staged::Tree tree;
  tree.write("cg/a/cpu.max", "100000 100000\n");
  tree.write("cg/a/cpu.stat", "usage_usec 10\n");
  tree.write("proc/cgroup", "0::/a\n");
  tree.write("proc/mountinfo",
             tree.rooted("31 25 0:26 / @/cg rw - cgroup2 cgroup2 rw\n"));
  ud::CgroupReader reader(tree.root() + "/proc/cgroup",
                          tree.root() + "/proc/mountinfo");
  reader.resolve();
  ud::CgroupSample first;
  reader.sample(first);
  ASSERT_TRUE(first.hasQuota);
  EXPECT_DOUBLE_EQ(1.0, first.quotaCpus);

  // This must rewrite the same file. Were it replaced by a new one under the same name, a
  // descriptor kept open would go on showing the old text and the second sample would still have a
  // quota.
  tree.write("cg/a/cpu.max", "max 100000\n");
  tree.write("cg/a/cpu.stat", "usage_usec 30\n");
  ud::CgroupSample second;
  reader.sample(second);
  // "max" is a valid answer, so the limit is still known; only the quota is gone.
  EXPECT_TRUE(second.limitKnown);
  EXPECT_FALSE(second.hasQuota);
  // 30 microseconds from the second cpu.stat, times 1000.
  EXPECT_EQ(30000u, second.usageNanoseconds);
  // The same generation means that no new resolution took place, so the change was seen through
  // the files already found. It also matters to cgroupFigures, which gives no usage across two
  // generations.
  EXPECT_EQ(first.generation, second.generation);
}

// A file that never reads (here a directory where cpu.max should be) does
// not send the reader back to mountinfo every sample: resolutions thin out
// to one in 64 samples, and a file readable again is read at the next.
TEST(CgroupReader, FailingReadsResolveWithBackoff) {
  staged::Tree tree;
  // Reading a directory as a file fails each time, while the cgroup directory around it exists, so
  // resolving again finds the same place and does not cure the failure.
  tree.mkdirs("cg/a/cpu.max");
  tree.write("cg/a/cpu.stat", "usage_usec 10\n");
  tree.write("proc/cgroup", "0::/a\n");
  tree.write("proc/mountinfo",
             tree.rooted("31 25 0:26 / @/cg rw - cgroup2 cgroup2 rw\n"));
  ud::CgroupReader reader(tree.root() + "/proc/cgroup",
                          tree.root() + "/proc/mountinfo");
  reader.resolve();
  ud::CgroupSample s;
  const int kSamples = 200;
  for (int i = 0; i < kSamples; ++i) {
    reader.sample(s);
    // The limit must stay unknown throughout; a failing quota file must not come to look like a
    // missing quota after some retries.
    EXPECT_FALSE(s.limitKnown);
  }
  // 1 + 1 + 2 + ... + 64 + 64 + 64: about ten, not one for each.
  const unsigned long long resolutions = s.generation - 1;
  EXPECT_LE(resolutions, 12u);
  EXPECT_GE(resolutions, 6u);

  ::rmdir((tree.root() + "/cg/a/cpu.max").c_str());
  tree.write("cg/a/cpu.max", "50000 100000\n");
  int waited = 0;
  // With gaps of at most 64 samples, 70 are enough to include a resolution wherever in the current
  // gap the loop starts.
  for (; waited < 70; ++waited) {
    reader.sample(s);
    if (s.limitKnown) break;
  }
  // The loop reaches 70 only if the limit never came back, since a success leaves it before the
  // increment.
  EXPECT_LT(waited, 70);
  EXPECT_TRUE(s.hasQuota);
  EXPECT_DOUBLE_EQ(0.5, s.quotaCpus);
}

// --- Parsers --------------------------------------------------------------

struct ListCase {
  const char* text;
  bool ok;
  // Meaningful only when ok is true.
  int count;
};

// The parser gets a begin and an end pointer, so the end comes from the size and not from a
// terminating zero. A final newline is optional, but an empty list, a reversed range, a space or
// an item left empty by a comma refuses the whole text. The total is bounded too: "0-8191,0-8191"
// uses allowed numbers but would count 16384.
TEST(CgroupFiles, CpuListCounts) {
  const ListCase cases[] = {
      {"0-3,8,10-11\n", true, 7}, {"5\n", true, 1},      {"0-0", true, 1},
      {"0-14\n", true, 15},       {"\n", false, 0},      {"", false, 0},
      {"3-1\n", false, 0},        {"0-3,x\n", false, 0}, {"0,,1\n", false, 0},
      {"0-3,\n", false, 0},       {"-3\n", false, 0},    {"0 1\n", false, 0},
      {"2147483648\n", false, 0},
      // CPU numbers stop below the kernel's largest NR_CPUS, 8192.
      {"0-8191\n", true, 8192},   {"8192\n", false, 0},
      {"0-2147483646\n", false, 0}, {"0-8191,0-8191\n", false, 0},
  };
  for (const ListCase& c : cases) {
    // Starts at a count no list can have, so a parser that reports success without storing a
    // result is caught.
    int count = -1;
    const std::string text(c.text);
    const bool ok =
        ud::parseCpuListCount(text.data(), text.data() + text.size(), count);
    EXPECT_EQ(c.ok, ok) << '"' << c.text << '"';
    if (c.ok && ok) {
      EXPECT_EQ(c.count, count) << '"' << c.text << '"';
    }
  }
}

// Shared by the cpu.max and cfs quota tests. limited is false for "max" and for "-1", and quota
// then has no meaning.
struct QuotaCase {
  const char* text;
  bool ok;
  bool limited;
  unsigned long long quota;
  unsigned long long period;  // cpu.max only
};

// Both fields are required and nothing may follow them. The period is checked even when the quota
// is "max", so "max 1000001" is refused although no division would use it. The entries on either
// side of a bound (1000 and 999, 17592186044415 and 17592186044416) fix the bounds as inclusive.
TEST(CgroupFiles, CpuMax) {
  const QuotaCase cases[] = {
      {"max 100000\n", true, false, 0, 100000},
      {"50000 100000\n", true, true, 50000, 100000},
      {"50000 100000", true, true, 50000, 100000},
      {"max\n", false, false, 0, 0},
      {"50000 0\n", false, false, 0, 0},
      {"0 100000\n", false, false, 0, 0},
      {"50000 100000 7\n", false, false, 0, 0},
      {"-1 100000\n", false, false, 0, 0},
      {"maximum 100000\n", false, false, 0, 0},
      {"18446744073709551616 100000\n", false, false, 0, 0},
      // The kernel's bounds: a period of 1 ms to 1 s, a quota of 1 ms to
      // 2^44 - 1 us; a quota of 2^64 - 1 fits 64 bits, but no kernel wrote it.
      {"18446744073709551615 100000\n", false, false, 0, 0},
      {"17592186044415 100000\n", true, true, 17592186044415ULL, 100000},
      {"17592186044416 100000\n", false, false, 0, 0},
      {"1000 1000\n", true, true, 1000, 1000},
      {"max 1000000\n", true, false, 0, 1000000},
      {"999 100000\n", false, false, 0, 0},
      {"50000 999\n", false, false, 0, 0},
      {"max 1000001\n", false, false, 0, 0},
      {"50000 18446744073709551615\n", false, false, 0, 0},
  };
  for (const QuotaCase& c : cases) {
    // Starts as the opposite of the expected value, so the parser has to set it; a flag left
    // untouched fails the comparison.
    bool limited = !c.limited;
    unsigned long long quota = 0, period = 0;
    const std::string text(c.text);
    const bool ok = ud::parseCpuMax(text.data(), text.data() + text.size(),
                                    limited, quota, period);
    EXPECT_EQ(c.ok, ok) << '"' << c.text << '"';
    if (!c.ok || !ok) continue;
    EXPECT_EQ(c.limited, limited) << c.text;
    // Without a limit only the flag and the period are checked, and the quota the parser leaves
    // behind is free.
    if (c.limited) {
      EXPECT_EQ(c.quota, quota) << c.text;
    }
    EXPECT_EQ(c.period, period) << c.text;
  }
}

// In v1 the number -1 stands for no limit, while other values below the minimum, such as 0 and -2,
// are errors and must not be taken for "unlimited". The period lives in a file of its own there,
// so it is 0 in this table and not compared.
TEST(CgroupFiles, CfsQuota) {
  const QuotaCase cases[] = {
      {"-1\n", true, false, 0, 0},
      {"50000\n", true, true, 50000, 0},
      // Fits a signed 64-bit value, but is past the kernel's 2^44 - 1 us.
      {"9223372036854775807\n", false, false, 0, 0},
      {"9223372036854775808\n", false, false, 0, 0},
      {"17592186044415\n", true, true, 17592186044415ULL, 0},
      {"17592186044416\n", false, false, 0, 0},
      {"1000\n", true, true, 1000, 0},
      {"999\n", false, false, 0, 0},
      {"-2\n", false, false, 0, 0},
      {"-1x\n", false, false, 0, 0},
      {"0\n", false, false, 0, 0},
      {"\n", false, false, 0, 0},
      {"12 34\n", false, false, 0, 0},
  };
  for (const QuotaCase& c : cases) {
    bool limited = !c.limited;
    unsigned long long quota = 0;
    const std::string text(c.text);
    const bool ok = ud::parseCfsQuota(text.data(), text.data() + text.size(),
                                      limited, quota);
    EXPECT_EQ(c.ok, ok) << '"' << c.text << '"';
    if (!c.ok || !ok) continue;
    EXPECT_EQ(c.limited, limited) << c.text;
    if (c.limited) {
      EXPECT_EQ(c.quota, quota) << c.text;
    }
  }
}

// The same inclusive range as in cpu.max, 1000 to 1000000 microseconds, applied to the v1 file
// that holds only the period. Zero is refused as well, which keeps it from becoming a divisor.
TEST(CgroupFiles, CfsPeriod) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"100000\n", true},  {"1000\n", true},   {"1000000\n", true},
      {"999\n", false},    {"1000001\n", false}, {"0\n", false},
      {"18446744073709551615\n", false},        {"\n", false},
  };
  for (const auto& c : cases) {
    unsigned long long period = 0;
    const std::string text(c.text);
    EXPECT_EQ(c.ok, ud::parseCfsPeriod(text.data(), text.data() + text.size(),
                                       period))
        << '"' << c.text << '"';
  }
}

// A last line without its newline is refused here, unlike in cpu.max: "usage_usec 12" could be the
// front of a longer number cut off in the middle, and would then give a wrong but plausible
// counter. Empty text is fine and simply has no fields, and keys such as user_usec and
// throttled_time are passed over.
TEST(CgroupFiles, CpuStat) {
  struct Case {
    const char* text;
    bool ok;
    bool hasUsage;
    unsigned long long usage;
    bool hasPeriods;
  };
  const Case cases[] = {
      {"usage_usec 5\nuser_usec 3\nnr_periods 2\nnr_throttled 1\n", true,
       true, 5, true},
      {"nr_periods 2\nnr_throttled 1\nthrottled_time 9\n", true, false, 0,
       true},
      {"usage_usec 18446744073709551615\n", true, true, ~0ULL, false},
      {"usage_usec 18446744073709551616\n", false, false, 0, false},
      {"usage_usec 12", false, false, 0, false},
      {"usage_usec\n", false, false, 0, false},
      {"usage_usec x\n", false, false, 0, false},
      {"usage_usec 1 2\n", false, false, 0, false},
      {"", true, false, 0, false},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a flag set by an earlier text cannot make a later one look complete.
    ud::CpuStatFields fields;
    const std::string text(c.text);
    const bool ok =
        ud::parseCpuStat(text.data(), text.data() + text.size(), fields);
    EXPECT_EQ(c.ok, ok) << '"' << c.text << '"';
    if (!c.ok || !ok) continue;
    EXPECT_EQ(c.hasUsage, fields.hasUsageUsec) << c.text;
    if (c.hasUsage) {
      EXPECT_EQ(c.usage, fields.usageUsec) << c.text;
    }
    EXPECT_EQ(c.hasPeriods, fields.hasPeriods) << c.text;
  }
}

// The text must be one unsigned number and nothing more than a newline after it. The full 64-bit
// range is allowed, so 2^64 - 1 passes and 2^64 must fail instead of wrapping round to 0.
TEST(CgroupFiles, SingleCounter) {
  unsigned long long v = 0;
  const std::string good("18446744073709551615\n");
  EXPECT_TRUE(ud::parseSingleCounter(good.data(), good.data() + good.size(), v));
  EXPECT_EQ(~0ULL, v);
  for (const char* bad : {"", "\n", "12x\n", "-5\n", "18446744073709551616\n", "1 2\n"}) {
    const std::string text(bad);
    EXPECT_FALSE(ud::parseSingleCounter(text.data(), text.data() + text.size(), v))
        << '"' << bad << '"';
  }
}

// What a kernel file may be, as another process can leave it: only a
// regular file is read, never through a symlink, never blocking (a FIFO
// without a writer), never past the cap (/dev/zero).
struct KernelFileCase {
  const char* name;
  // Makes root/"file" (or not); false when this machine cannot.
  bool (*make)(staged::Tree& tree);
  // Kept apart from reads because a file past the cap can be opened and is refused only when it is
  // read.
  bool opens;
  bool reads;
  // 0 where reading fails, since a failed read must hand back an empty range.
  std::size_t size;  // of the text read
};

// The text is 5 + 1 + 6 + 1 = 13 bytes long, the size the table expects.
bool makePlain(staged::Tree& tree) {
  tree.write("file", "50000 100000\n");
  return true;
}
bool makeDirectory(staged::Tree& tree) {
  tree.mkdirs("file");
  return true;
}
bool makeNothing(staged::Tree&) { return true; }
// A plain blocking open for reading would wait here for a writer that never comes, so a mistake
// shows up as a hanging test instead of a failed check.
bool makeFifo(staged::Tree& tree) {
  return ::mkfifo((tree.root() + "/file").c_str(), 0600) == 0;
}
// The link points at an ordinary file with good content, so a refusal can only be due to the link
// itself.
bool makeAbsoluteSymlink(staged::Tree& tree) {
  tree.write("target", "50000 100000\n");
  return ::symlink((tree.root() + "/target").c_str(),
                   (tree.root() + "/file").c_str()) == 0;
}
// A relative link is resolved from the directory that holds it, so it would work both by path and
// through a directory descriptor if it were followed.
bool makeRelativeSymlink(staged::Tree& tree) {
  tree.write("target", "50000 100000\n");
  return ::symlink("target", (tree.root() + "/file").c_str()) == 0;
}
// Making a device node normally needs privileges; without them mknod fails and the case is
// skipped.
bool makeZeroDevice(staged::Tree& tree) {
  // /dev/zero's own numbers: what a bind mount of it would show.
  return ::mknod((tree.root() + "/file").c_str(), S_IFCHR | 0600,
                 makedev(1, 5)) == 0;
}
// Together with makePastCap this pins the cap as inclusive: exactly kKernelFileCap bytes are read
// in full, and one byte more makes the read fail instead of returning a shortened text.
bool makeAtCap(staged::Tree& tree) {
  tree.write("file", std::string(ud::kKernelFileCap, '7'));
  return true;
}
bool makePastCap(staged::Tree& tree) {
  tree.write("file", std::string(ud::kKernelFileCap + 1, '7'));
  return true;
}

// The kinds that are not regular files are turned away at opening, so they have neither opens nor
// reads set. The cap cannot be seen at that point, which is why past_the_cap opens and then does
// not read.
const KernelFileCase kKernelFileCases[] = {
    {"regular_file", makePlain, true, true, 13},
    {"directory", makeDirectory, false, false, 0},
    {"missing", makeNothing, false, false, 0},
    {"fifo_without_writer", makeFifo, false, false, 0},
    {"absolute_symlink", makeAbsoluteSymlink, false, false, 0},
    {"relative_symlink", makeRelativeSymlink, false, false, 0},
    {"character_device", makeZeroDevice, false, false, 0},
    {"exactly_the_cap", makeAtCap, true, true, ud::kKernelFileCap},
    {"past_the_cap", makePastCap, true, false, 0},
};

class KernelFiles : public ::testing::TestWithParam<KernelFileCase> {};

// Checks one kind of file twice, opened by its path and by its name in a directory descriptor,
// because both ways have to refuse the same things.
TEST_P(KernelFiles, OnlyARegularFileWithinTheCapIsRead) {
  const KernelFileCase& c = GetParam();
  staged::Tree tree;
  // A machine that cannot make the file says nothing about the reader, so the case is skipped and
  // not failed. errno still holds the reason from the call that failed in make.
  if (!c.make(tree)) GTEST_SKIP() << "cannot make it here: " << std::strerror(errno);
  const std::string path = tree.root() + "/file";
  for (int how = 0; how < 2; ++how) {
    SCOPED_TRACE(how == 0 ? "by path" : "in a directory descriptor");
    ud::KernelFile file;
    if (how == 0) {
      EXPECT_EQ(c.opens, file.open(path));
    } else {
      // The staged tree is on no cgroup file system, so any file system has to be accepted here
      // for the test to get as far as the file.
      const int directory = ud::openDirectory(tree.root(), ud::AnyFileSystem);
      ASSERT_GE(directory, 0);
      EXPECT_EQ(c.opens, file.openAt(directory, tree.root(), "file",
                                     ud::AnyFileSystem));
      ::close(directory);
    }
    const char* b;
    const char* e;
    // The second round shows that a read starts again at the beginning of the file; one that went
    // on from the last position would find nothing. read and readShort must agree on both rounds.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(c.reads, file.read(b, e));
      // This is checked after a failed read as well, even on a file that never opened, so both
      // pointers must be set and equal in that case too.
      EXPECT_EQ(c.size, static_cast<std::size_t>(e - b));
      EXPECT_EQ(c.reads, file.readShort(b, e));
      EXPECT_EQ(c.size, static_cast<std::size_t>(e - b));
    }
    // Off cgroupfs: refused where cgroupfs is asked for.
    ud::KernelFile strict;
    EXPECT_FALSE(strict.open(path, ud::CgroupFileSystem));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KernelFiles, ::testing::ValuesIn(kKernelFileCases),
                         [](const ::testing::TestParamInfo<KernelFileCase>& info) {
                           return std::string(info.param.name);
                         });

// A path through another process's root is walked without following any
// symlink on the way, and only on cgroupfs is a directory taken.
TEST(SafeOpen, OtherRootsAreWalkedWithoutSymlinks) {
  std::size_t length = 0;
  // The length is that of the part up to and including root: "/proc" is 5 characters, "/12" 3 and
  // "/root" 5, together 13. The refused paths show that root must be a whole component, not the
  // start of rootfs, and that the process must be given by number.
  EXPECT_TRUE(ud::throughOtherRoot("/proc/12/root/sys/fs/cgroup", length));
  EXPECT_EQ(13u, length);
  EXPECT_TRUE(ud::throughOtherRoot("/proc/12/root", length));
  EXPECT_FALSE(ud::throughOtherRoot("/proc/12/rootfs/x", length));
  EXPECT_FALSE(ud::throughOtherRoot("/proc/self/root/x", length));
  EXPECT_FALSE(ud::throughOtherRoot("/sys/fs/cgroup/cpu", length));

  // This process's own root, as another's: /proc/PID/root/<tree>.
  staged::Tree tree;
  tree.write("real/cpu.max", "max 100000\n");
  // An absolute link to a directory that opens without trouble when named directly, so the refusal
  // below comes from the link.
  ASSERT_EQ(0, ::symlink((tree.root() + "/real").c_str(),
                         (tree.root() + "/link").c_str()));
  // The tree's absolute path is put behind this, so the walk starts at the process's root and goes
  // down through each directory to the tree.
  const std::string mine = "/proc/" + std::to_string(::getpid()) + "/root";
  int fd = ud::openDirectory(mine + tree.root() + "/real", ud::AnyFileSystem);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  // Cleared so that a value left over from an earlier call cannot satisfy the check of the reason
  // below.
  errno = 0;
  EXPECT_EQ(-1, ud::openDirectory(mine + tree.root() + "/link", ud::AnyFileSystem));
  // ELOOP from openat2, ENOTDIR from the walk without it (under valgrind,
  // which does not know openat2).
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << std::strerror(errno);
  // The same directory opened a few lines above with AnyFileSystem, so the one thing that differs
  // is the demand for cgroupfs, and EXDEV is how that refusal is told apart.
  EXPECT_EQ(-1, ud::openDirectory(mine + tree.root() + "/real", ud::CgroupFileSystem));
  EXPECT_EQ(EXDEV, errno);
  // A file there must be on cgroupfs whatever is asked for.
  EXPECT_EQ(-1, ud::openKernelFile(mine + tree.root() + "/real/cpu.max",
                                   O_RDONLY, ud::AnyFileSystem));
  EXPECT_EQ(-1, ud::openKernelFile(mine + tree.root() + "/link/cpu.max",
                                   O_RDONLY, ud::AnyFileSystem));
}

// The walk used where openat2() is missing refuses what openat2's
// RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS does.
TEST(SafeOpen, ComponentWalkFollowsNoSymlink) {
  staged::Tree tree;
  tree.write("real/sub/cpu.max", "max 100000\n");
  ASSERT_EQ(0, ::symlink((tree.root() + "/real").c_str(),
                         (tree.root() + "/link").c_str()));
  // This link is the last component of its path, while link above stands in the middle of one; the
  // walk treats the two differently, as the expected errors show.
  ASSERT_EQ(0, ::symlink("cpu.max", (tree.root() + "/real/sub/alias").c_str()));
  // O_PATH gives a descriptor that serves only as the starting point of the walk and cannot be
  // read from.
  const int base = ::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  struct Case {
    const char* path;
    int flags;
    int error;  // 0: opens
  };
  // Doubled slashes and "." are harmless and skipped. For "../x" the error must be EXDEV: it shows
  // that the ".." itself is refused, where ENOENT would mean the walk had left the base and looked
  // for x. The link at the end of a path gives ELOOP because there the file is opened without
  // O_DIRECTORY.
  const Case cases[] = {
      {"real/sub/cpu.max", O_RDONLY, 0},
      {"real//sub/./cpu.max", O_RDONLY, 0},
      {"real/sub", O_PATH | O_DIRECTORY, 0},
      // A symlink opened with O_DIRECTORY|O_NOFOLLOW is not a directory.
      {"link/sub/cpu.max", O_RDONLY, ENOTDIR},
      {"real/sub/alias", O_RDONLY, ELOOP},
      {"../x", O_RDONLY, EXDEV},
      {"real/none", O_RDONLY, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Reset before each call, so the error compared below belongs to this path.
    errno = 0;
    const int fd = ud::openByComponents(base, c.path, c.flags);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << std::strerror(errno);
    } else {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(c.error, errno);
    }
    if (fd >= 0) ::close(fd);
  }
  ::close(base);
}

// mountinfo and /proc/PID/cgroup are read up to a cap of bytes and of
// lines, without the line the cap cut.
TEST(SafeOpen, ProcTextIsCappedAtWholeLines) {
  staged::Tree tree;
  // The lines end after 4, 8 and 14 bytes, which the byte caps below are measured against.
  tree.write("text", "one\ntwo\nthree\n");
  std::string text;
  ASSERT_TRUE(ud::readProcText(tree.root() + "/text", 100, 100, text));
  EXPECT_EQ("one\ntwo\nthree\n", text);
  // The third argument caps the lines: two are kept whole and the rest is left out without an
  // error.
  ASSERT_TRUE(ud::readProcText(tree.root() + "/text", 100, 2, text));
  EXPECT_EQ("one\ntwo\n", text);
  // Ten bytes end inside "three", after "th", so the text falls back to the 8 bytes of the first
  // two lines. Half a mountinfo line could otherwise be taken for a different mount.
  ASSERT_TRUE(ud::readProcText(tree.root() + "/text", 10, 100, text));
  EXPECT_EQ("one\ntwo\n", text);
  // The cap falls inside the first line, so no whole line is left. That still counts as success,
  // with an empty text.
  ASSERT_TRUE(ud::readProcText(tree.root() + "/text", 2, 100, text));
  EXPECT_EQ("", text);
  // As with kernel files, a FIFO must be refused without waiting for a writer.
  ASSERT_EQ(0, ::mkfifo((tree.root() + "/fifo").c_str(), 0600));
  EXPECT_FALSE(ud::readProcText(tree.root() + "/fifo", 100, 100, text));
}

// --- Arithmetic -----------------------------------------------------------

ud::CgroupSample sampleOf(bool hasQuota, double quota, int cpuset,
                          unsigned long long usageNs,
                          unsigned long long monoNs, unsigned long long periods,
                          unsigned long long throttled) {
  ud::CgroupSample s;
  s.limitKnown = true;
  s.hasQuota = hasQuota;
  s.quotaCpus = quota;
  s.quotaLevel = hasQuota ? 0 : -1;
  // A cpuset of 0 or less stands for having none, so callers pass 0 for that.
  s.hasCpuset = cpuset > 0;
  s.cpusetCpus = cpuset;
  // Throttling counters go with a quota, as in the samples the reader takes; without one the
  // periods passed in are stored but not marked as present.
  s.hasThrottling = hasQuota;
  s.nrPeriods = periods;
  s.nrThrottled = throttled;
  s.hasUsage = true;
  s.usageNanoseconds = usageNs;
  s.monotonicNanoseconds = monoNs;
  // The same for all samples made here, so two of them count as one cgroup until a test changes
  // the field.
  s.generation = 1;
  return s;
}

// The throttled share is the growth of one counter over the growth of the other: from 5 to 10
// throttled out of 100 to 110 periods is 5/10 = 50 %. It does not depend on the time between the
// samples, which is why a pair with no time passed can still have it but has no usage.
TEST(ContainerFigures, UsageAgainstTheLimitAndThrottledShare) {
  // Half a CPU, 0.5 s of CPU time in 2 s: 0.5 / (2 x 0.5) = 50 %.
  const ud::CgroupSample a = sampleOf(true, 0.5, 0, 1000000000, 0, 100, 5);
  const ud::CgroupSample b = sampleOf(true, 0.5, 0, 1500000000, 2000000000, 110, 10);
  ud::CgroupFigures f = ud::cgroupFigures(a, b, 16);
  ASSERT_TRUE(f.hasLimit);
  EXPECT_DOUBLE_EQ(0.5, f.limitCpus);
  ASSERT_TRUE(f.hasUsage);
  EXPECT_DOUBLE_EQ(50.0, f.usagePercent);
  ASSERT_TRUE(f.hasThrottled);
  EXPECT_DOUBLE_EQ(50.0, f.throttledPercent);

  // No period elapsed: no throttling, 0 rather than no value.
  f = ud::cgroupFigures(b, b, 16);
  ASSERT_TRUE(f.hasThrottled);
  EXPECT_DOUBLE_EQ(0.0, f.throttledPercent);
  EXPECT_FALSE(f.hasUsage);  // no time passed
}

TEST(ContainerFigures, LimitCappedByCpusetElseByTheListedCpus) {
  const ud::CgroupSample wide = sampleOf(true, 8.0, 2, 0, 0, 0, 0);
  // The quota allows 8 CPUs but the cpuset holds only 2, and the smaller of the two is the limit.
  // The 16 listed CPUs do not matter once there is something tighter.
  EXPECT_DOUBLE_EQ(2.0, ud::cgroupFigures(wide, wide, 16).limitCpus);
  const ud::CgroupSample none = sampleOf(false, 0.0, 0, 0, 0, 0, 0);
  ud::CgroupFigures f = ud::cgroupFigures(none, none, 4);
  ASSERT_TRUE(f.hasLimit);
  EXPECT_DOUBLE_EQ(4.0, f.limitCpus);
  EXPECT_FALSE(f.hasThrottled);  // no quota, nothing to throttle against
  // Usage over 4 CPUs: 2 s of CPU in 1 s = 50 %, unclamped above 100.
  const ud::CgroupSample later = sampleOf(false, 0.0, 0, 2000000000, 1000000000, 0, 0);
  // 2 s of CPU time over 1 s on 4 CPUs is 2 / (1 x 4) = 50 %; the 6 s below give 150 % and are
  // passed on as they are.
  f = ud::cgroupFigures(none, later, 4);
  EXPECT_DOUBLE_EQ(50.0, f.usagePercent);
  const ud::CgroupSample over = sampleOf(false, 0.0, 0, 6000000000, 1000000000, 0, 0);
  EXPECT_DOUBLE_EQ(150.0, ud::cgroupFigures(none, over, 4).usagePercent);
  // A cpuset of more CPUs than the kernel lists online is no cpuset it
  // made: no limit, and no usage against it.
  const ud::CgroupSample huge = sampleOf(false, 0.0, 64, 0, 0, 0, 0);
  const ud::CgroupSample hugeLater =
      sampleOf(false, 0.0, 64, 2000000000, 1000000000, 0, 0);
  f = ud::cgroupFigures(huge, hugeLater, 4);
  EXPECT_FALSE(f.hasLimit);
  EXPECT_FALSE(f.hasUsage);
  // The same 64-CPU set is accepted when 64 CPUs are listed, so the bound includes equality.
  EXPECT_TRUE(ud::cgroupFigures(huge, hugeLater, 64).hasLimit);
}

TEST(ContainerFigures, NoFigureAcrossCgroupsOrFromBadInputs) {
  const ud::CgroupSample a = sampleOf(true, 1.0, 0, 100, 0, 10, 1);
  ud::CgroupSample b = sampleOf(true, 1.0, 0, 200, 1000, 20, 2);
  // A new generation may mean another cgroup, whose counters have nothing to do with the earlier
  // ones. The limit is no difference of two samples and so survives.
  b.generation = 2;  // resolved again in between
  ud::CgroupFigures f = ud::cgroupFigures(a, b, 8);
  EXPECT_TRUE(f.hasLimit);
  EXPECT_FALSE(f.hasUsage);
  EXPECT_FALSE(f.hasThrottled);

  b.generation = 1;
  b.limitKnown = false;  // a quota file that did not parse
  f = ud::cgroupFigures(a, b, 8);
  // The earlier sample still knows its limit, but that one is not carried over. Usage goes as
  // well, because it is a percentage of the limit.
  EXPECT_FALSE(f.hasLimit);
  EXPECT_FALSE(f.hasUsage);

  b.limitKnown = true;
  // Both counters now lie below those of the first sample (50 under 100, 5 under 10). Subtracting
  // them as unsigned numbers would wrap round to a huge value, so no figure may be given.
  b.usageNanoseconds = 50;  // went backwards
  b.nrPeriods = 5;
  f = ud::cgroupFigures(a, b, 8);
  EXPECT_FALSE(f.hasUsage);
  EXPECT_FALSE(f.hasThrottled);

  // Built anew to undo the changes above, so the level set next is the only thing that stands in
  // the way of a throttled share.
  b = sampleOf(true, 1.0, 0, 200, 1000, 20, 2);
  b.quotaLevel = 1;  // the quota now set one level up: other counters
  EXPECT_FALSE(ud::cgroupFigures(a, b, 8).hasThrottled);
}

// The kernel charges a busy CPU's time to its cgroups once a tick (4 ms at
// HZ 250): two CPUs of a two-CPU cpuset, read a few milliseconds apart as
// when stop() cuts a cycle short, saw one tick each or none.
struct UsageWindowCase {
  const char* name;
  unsigned long long elapsedNs;
  unsigned long long usedNs;
  bool hasUsage;
  double percent;
};

// Against 2 CPUs the first window would read 8 / (3 x 2) = 133 %, the second 0 % and the third 208
// / (100 x 2) = 104 %, each an effect of when the ticks fell. These windows must give no usage,
// while one second must: 1 / 2 = 50 % and 2.008 / 2 = 100.4 %.
const UsageWindowCase kUsageWindowCases[] = {
    {"tick_in_3ms", 3000000, 8000000, false, 0.0},
    {"no_tick_in_3ms", 3000000, 0, false, 0.0},
    {"tick_each_in_100ms", 100000000, 208000000, false, 0.0},
    {"full_second", 1000000000, 1000000000, true, 50.0},
    // A tick past the whole limit over a full cycle: shown, not clamped.
    {"full_second_and_a_tick", 1000000000, 2008000000, true, 100.4},
};

class UsageWindows : public ::testing::TestWithParam<UsageWindowCase> {};

TEST_P(UsageWindows, NoUsageFromAWindowOfAFewTicks) {
  const UsageWindowCase& c = GetParam();
  // The clock and the usage counter both start well above zero, so a result that used the raw
  // values instead of their differences would be far off.
  const unsigned long long startNs = 5000000000ULL;
  const ud::CgroupSample a = sampleOf(false, 0.0, 2, 7000000000ULL, startNs, 0, 0);
  const ud::CgroupSample b = sampleOf(false, 0.0, 2, 7000000000ULL + c.usedNs,
                                      startNs + c.elapsedNs, 0, 0);
  const ud::CgroupFigures f = ud::cgroupFigures(a, b, 16);
  ASSERT_TRUE(f.hasLimit);
  EXPECT_DOUBLE_EQ(2.0, f.limitCpus);
  // If usage appears where none is expected, the message shows the percentage it would have had.
  ASSERT_EQ(c.hasUsage, f.hasUsage) << f.usagePercent << " %";
  if (c.hasUsage) {
    // 100.4 has no exact binary form, so a small tolerance is used in place of an exact
    // comparison.
    EXPECT_NEAR(c.percent, f.usagePercent, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UsageWindows, ::testing::ValuesIn(kUsageWindowCases),
                         [](const ::testing::TestParamInfo<UsageWindowCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ContainerFigures, MeansKeptPerCpuNumber) {
  // The first argument is the CPU's number and the second its new value; the running mean for that
  // number comes back. Were means kept by position in the set, a CPU that leaves would shift its
  // neighbours onto each other's history.
  ud::NumberedMeans means;
  EXPECT_DOUBLE_EQ(10.0, means.update(0, 10.0));
  EXPECT_DOUBLE_EQ(90.0, means.update(5, 90.0));
  // CPU 5 leaves the set for a sample; CPU 0's mean goes on by itself.
  EXPECT_DOUBLE_EQ(20.0, means.update(0, 30.0));
  // CPU 5 comes back: its own count and mean, CPU 0 untouched.
  EXPECT_DOUBLE_EQ(80.0, means.update(5, 70.0));
  // The third value for CPU 0: (10 + 30 + 20) / 3 = 20. The two updates of CPU 5, whose mean is
  // (90 + 70) / 2 = 80, have not entered its count.
  EXPECT_DOUBLE_EQ(20.0, means.update(0, 20.0));
}

}  // namespace
