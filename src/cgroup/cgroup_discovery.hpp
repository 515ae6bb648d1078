// cgroup_discovery.hpp: finding a process's cgroups from /proc/PID/cgroup
// and the mountinfo of this process (or, failing that, of the process
// itself), never from a fixed path. Internal to the library: not installed.

#ifndef UTILIZATION_MONITOR_CGROUP_DISCOVERY_HPP_
#define UTILIZATION_MONITOR_CGROUP_DISCOVERY_HPP_

#include <string>
#include <vector>

#include "safe_open.hpp"

namespace utilization_monitor_detail {

// One cgroup filesystem mount from mountinfo.
struct CgroupMount {
  int version;                           // 1 or 2
  std::string root;                      // the subtree mounted, "/" mostly
  std::string mountPoint;                // unescaped
  std::vector<std::string> controllers;  // v1 only: "cpu", "cpuacct", ...
  // Reached through another process's root: its directories are taken
  // only where they are on a cgroup filesystem (see TargetView).
  bool checkFilesystem;
  CgroupMount() : version(0), checkFilesystem(false) {}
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
  // CgroupFileSystem where the directory was reached through another
  // process's root: every directory and file read there must be cgroupfs.
  FileSystemKind kind;
  CgroupLocation() : version(0), kind(AnyFileSystem) {}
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
// namespace, or of another part of the tree). A ".." in the path past the
// mount's root is a cgroup outside it, never a directory to walk to.
bool locateUnder(const CgroupMount& mount, const std::string& membershipPath,
                 std::string& directory);

// The /proc file naming the cgroups of process `pid`: /proc/self/cgroup for
// 0, else /proc/PID/cgroup. Its paths are relative to the reader's cgroup
// namespace, so this process's mountinfo resolves them.
std::string processCgroupPath(int pid);

// Another process's own cgroup mounts, for when this process has none that
// holds its cgroups (a sidecar with a cgroup namespace and a cgroupfs of
// its own). The kernel shows the root field of /proc/PID/mountinfo, like
// the paths of /proc/PID/cgroup, relative to the READER's cgroup
// namespace, so the two match as this process's own files do; the mount
// points are in the process's mount namespace and are reached through
// /proc/PID/root, which takes ptrace read access to it.
struct TargetView {
  std::string mountinfoPath;  // /proc/PID/mountinfo; empty: no fallback
  std::string root;           // /proc/PID/root, put before each mount point
  // Take a directory only on a cgroup filesystem: the paths run through
  // the other process's tree, which it may rearrange (a symlink out of it).
  bool checkFilesystem;
  TargetView() : checkFilesystem(true) {}
};
// The view of process `pid` (none for 0, this process).
TargetView processTargetView(int pid);

// Resolves from the files' texts. v1 controllers win over v2 (on a hybrid
// machine v2 lacks them); among several mounts of one hierarchy the first
// that holds the process's cgroup and exists is taken, this process's own
// mounts before those of `targetMountinfo` (NULL: none), whose mount points
// are put under `targetRoot`.
CgroupLocations resolveCgroups(const char* cgroupBegin, const char* cgroupEnd,
                               const char* mountinfoBegin,
                               const char* mountinfoEnd);
CgroupLocations resolveCgroups(const char* cgroupBegin, const char* cgroupEnd,
                               const char* mountinfoBegin,
                               const char* mountinfoEnd,
                               const char* targetMountinfoBegin,
                               const char* targetMountinfoEnd,
                               const TargetView& target);
// The same from paths (/proc/self/cgroup and /proc/self/mountinfo, or
// staged copies). Unreadable files resolve to nothing; an unreadable
// target mountinfo (the process gone, no access) to this process's view.
CgroupLocations resolveCgroups(const char* cgroupPath,
                               const char* mountinfoPath,
                               const TargetView& target);

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_CGROUP_DISCOVERY_HPP_
