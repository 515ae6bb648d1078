// cgroup_discovery.hpp: finding this process's cgroups from
// /proc/self/cgroup and /proc/self/mountinfo, never from a fixed path.
// Internal to the library: not installed.

#ifndef UTILIZATION_MONITOR_CGROUP_DISCOVERY_HPP_
#define UTILIZATION_MONITOR_CGROUP_DISCOVERY_HPP_

#include <string>
#include <vector>

namespace utilization_monitor_detail {

// One cgroup filesystem mount from mountinfo.
struct CgroupMount {
  int version;                           // 1 or 2
  std::string root;                      // the subtree mounted, "/" mostly
  std::string mountPoint;                // unescaped
  std::vector<std::string> controllers;  // v1 only: "cpu", "cpuacct", ...
};

// One line of /proc/self/cgroup.
struct CgroupMembership {
  int version;  // 2 for the "0::" line, else 1
  std::vector<std::string> controllers;
  std::string path;
};

// Lines that do not have the kernel's shape are skipped: a damaged line
// costs that mount or membership only.
void parseMountinfo(const char* begin, const char* end,
                    std::vector<CgroupMount>& mounts);
void parseProcCgroup(const char* begin, const char* end,
                     std::vector<CgroupMembership>& memberships);

// Where one cgroup is seen: its directory, and the mount point above which
// nothing of the hierarchy is visible (the walk up to the root stops there).
struct CgroupLocation {
  int version;  // 0: not found
  std::string directory;
  std::string top;
  CgroupLocation() : version(0) {}
};

// The cgroups that carry each figure.
struct CgroupLocations {
  CgroupLocation cpu;      // the quota (v1 cpu or v2) and throttling
  CgroupLocation usage;    // v1 cpuacct, else v2 cpu.stat
  CgroupLocation cpuset;   // v1 cpuset, else v2 where cpuset is enabled
  CgroupLocation unified;  // the v2 cgroup (its cpu.pressure), hybrid too
};

// The directory of `membershipPath` under `mount`, or false when the path
// is not inside the mounted subtree (a mount from another cgroup
// namespace, or of another part of the tree).
bool locateUnder(const CgroupMount& mount, const std::string& membershipPath,
                 std::string& directory);

// The /proc file naming the cgroups of process `pid`: /proc/self/cgroup for
// 0, else /proc/PID/cgroup. Its paths are relative to the reader's cgroup
// namespace, so this process's mountinfo resolves them.
std::string processCgroupPath(int pid);

// Resolves from the two files' texts. v1 controllers win over v2 (on a
// hybrid machine v2 lacks them); among several mounts of one hierarchy the
// first that holds the process's cgroup and exists is taken.
CgroupLocations resolveCgroups(const char* cgroupBegin, const char* cgroupEnd,
                               const char* mountinfoBegin,
                               const char* mountinfoEnd);
// The same from two paths (/proc/self/cgroup and /proc/self/mountinfo, or
// staged copies). Unreadable files resolve to nothing.
CgroupLocations resolveCgroups(const char* cgroupPath,
                               const char* mountinfoPath);

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_CGROUP_DISCOVERY_HPP_
