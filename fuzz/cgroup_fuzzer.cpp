// Fuzzes the parsers of container scope's kernel files: mountinfo and
// /proc/self/cgroup (and the resolution over them), cpu.max,
// cpu.cfs_quota_us, CPU lists, cpu.stat and single counters. None may crash
// or read out of bounds, and what they accept must be sane.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cgroup_discovery.hpp"
#include "cgroup_files.hpp"

namespace ud = utilization_monitor_detail;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "cgroup_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each parser gets its own heap copy, so that ASan sees a read past it.
  const std::vector<char> bytes(data, data + size);
  const char* begin = bytes.empty() ? NULL : &bytes[0];
  const char* end = begin + bytes.size();

  std::vector<ud::CgroupMount> mounts;
  ud::parseMountinfo(begin, end, mounts);
  for (const ud::CgroupMount& m : mounts) {
    check(m.version == 1 || m.version == 2, "mount version");
  }
  std::vector<ud::CgroupMembership> members;
  ud::parseProcCgroup(begin, end, members);
  for (const ud::CgroupMembership& m : members) {
    check(!m.path.empty() && m.path[0] == '/', "membership path");
  }
  // The same bytes as both files: resolution must cope with anything.
  const ud::CgroupLocations found = ud::resolveCgroups(begin, end, begin, end);
  check(found.cpu.version >= 0 && found.cpu.version <= 2, "location version");

  bool limited = false;
  unsigned long long quota = 0, period = 0;
  if (ud::parseCpuMax(begin, end, limited, quota, period)) {
    check(period >= ud::kMinCfsPeriodMicros &&
              period <= ud::kMaxCfsPeriodMicros,
          "cpu.max period range");
    check(!limited || (quota >= ud::kMinCfsQuotaMicros &&
                       quota <= ud::kMaxCfsQuotaMicros),
          "cpu.max quota range");
  }
  if (ud::parseCfsQuota(begin, end, limited, quota) && limited) {
    check(quota >= ud::kMinCfsQuotaMicros && quota <= ud::kMaxCfsQuotaMicros,
          "cfs quota range");
  }
  if (ud::parseCfsPeriod(begin, end, period)) {
    check(period >= ud::kMinCfsPeriodMicros &&
              period <= ud::kMaxCfsPeriodMicros,
          "cfs period range");
  }
  int count = 0;
  if (ud::parseCpuListCount(begin, end, count)) {
    check(count >= 1 && count <= static_cast<int>(ud::kCpuIdLimit),
          "cpu list count");
  }
  ud::CpuStatFields fields;
  ud::parseCpuStat(begin, end, fields);
  unsigned long long value = 0;
  ud::parseSingleCounter(begin, end, value);
  return 0;
}
