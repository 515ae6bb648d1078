// idle_cgroup.hpp: an empty cgroup v2 of the test's own, whose cpu.pressure
// is a real kernel pressure file that takes a trigger and, with no task in
// it, never signals. Removed when the test ends, pass or fail.

#ifndef UTILIZATION_MONITOR_TESTS_IDLE_CGROUP_HPP_
#define UTILIZATION_MONITOR_TESTS_IDLE_CGROUP_HPP_

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace staged {

class IdleCgroup {
 public:
  IdleCgroup() {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string source, mountPoint, type;
      fields >> source >> mountPoint >> type;
      if (type != "cgroup2") continue;
      const std::string path = mountPoint + "/pressure-test-idle-" +
                               std::to_string(::getpid());
      if (::mkdir(path.c_str(), 0755) != 0) continue;
      path_ = path;
      if (::access(pressure().c_str(), R_OK | W_OK) == 0) return;
      ::rmdir(path_.c_str());
      path_.clear();
    }
  }
  ~IdleCgroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  // Empty without a writable cgroup v2 with pressure files (not root, psi
  // off): the test skips.
  bool ok() const { return !path_.empty(); }
  std::string pressure() const { return path_ + "/cpu.pressure"; }

 private:
  IdleCgroup(const IdleCgroup&);
  IdleCgroup& operator=(const IdleCgroup&);
  std::string path_;
};

}  // namespace staged

#endif  // UTILIZATION_MONITOR_TESTS_IDLE_CGROUP_HPP_
