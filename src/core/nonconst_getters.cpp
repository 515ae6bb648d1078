// nonconst_getters.cpp: the getters' symbols from before they were const.
//
// Binaries built against a header whose getters were not const call
// UtilizationMonitor::getX(), a mangled name other than the const member's
// (_ZN... rather than _ZNK...). Each definition below carries one of those
// names through an asm label and calls the const member, so that those
// binaries keep loading against the same SONAME. The Itanium C++ ABI passes
// `this` as a member function's first argument (after the hidden result
// pointer of a class returned in memory), as a free function passes its
// first argument, so a free function of that name is a correct definition
// of the member. Nothing new calls them: the header does not declare them.
// tests/symbols/ checks that every symbol of the SONAME is still exported.

#include "utilization_monitor.hpp"

namespace {
typedef UtilizationMonitor M;
typedef UtilizationMonitor::CgroupSource Source;
typedef unsigned long long Counter;
}  // namespace

// Declared with the old name and exported, then defined as the const call.
#define UM_OLD_GETTER(mangled, ret, name, params, args) \
  ret umOld_##name params __asm__(mangled)              \
      __attribute__((visibility("default")));           \
  ret umOld_##name params { return self->name args; }

UM_OLD_GETTER("_ZN18UtilizationMonitor9isRunningEv", bool, isRunning,
              (const M* self), ())
UM_OLD_GETTER("_ZN18UtilizationMonitor18getEwmaUtilizationEv", double,
              getEwmaUtilization, (const M* self), ())
UM_OLD_GETTER("_ZN18UtilizationMonitor21getEwmaRawUtilizationEv", double,
              getEwmaRawUtilization, (const M* self), ())
UM_OLD_GETTER("_ZN18UtilizationMonitor18hasEwmaUtilizationEv", bool,
              hasEwmaUtilization, (const M* self), ())
UM_OLD_GETTER("_ZN18UtilizationMonitor14getEwmaFiguresERdS0_", void,
              getEwmaFigures, (const M* self, double& smoothed, double& raw),
              (smoothed, raw))
UM_OLD_GETTER("_ZN18UtilizationMonitor18getEwmaSampleCountEv", Counter,
              getEwmaSampleCount, (const M* self), ())
UM_OLD_GETTER("_ZN18UtilizationMonitor18getIntervalSecondsEv", unsigned int,
              getIntervalSeconds, (const M* self), ())
UM_OLD_GETTER("_ZN18UtilizationMonitor16getMaxMeanWeightEv", double,
              getMaxMeanWeight, (const M* self), ())
UM_OLD_GETTER("_ZN18UtilizationMonitor16getHistoryWeightEv", double,
              getHistoryWeight, (const M* self), ())
UM_OLD_GETTER("_ZN18UtilizationMonitor8getScopeEv", M::Scope, getScope,
              (const M* self), ())
UM_OLD_GETTER("_ZN18UtilizationMonitor12getTargetPidEv", int, getTargetPid,
              (const M* self), ())
UM_OLD_GETTER("_ZN18UtilizationMonitor19getContainerFiguresEv",
              M::ContainerFigures, getContainerFigures, (const M* self), ())
UM_OLD_GETTER("_ZN18UtilizationMonitor18getAllowedCpuCountERi", bool,
              getAllowedCpuCount, (const M* self, int& cpus), (cpus))
UM_OLD_GETTER("_ZN18UtilizationMonitor12getLimitCpusERd", bool, getLimitCpus,
              (const M* self, double& cpus), (cpus))
UM_OLD_GETTER("_ZN18UtilizationMonitor21getCgroupUsagePercentERd", bool,
              getCgroupUsagePercent, (const M* self, double& percent),
              (percent))
UM_OLD_GETTER("_ZN18UtilizationMonitor19getThrottledPercentERd", bool,
              getThrottledPercent, (const M* self, double& percent), (percent))
UM_OLD_GETTER(
    "_ZN18UtilizationMonitor16getCgroupSourcesERNS_12CgroupSourceES1_S1_", void,
    getCgroupSources,
    (const M* self, Source& limit, Source& usage, Source& cpuset),
    (limit, usage, cpuset))
UM_OLD_GETTER("_ZN18UtilizationMonitor14getLoadFiguresEv", M::LoadFigures,
              getLoadFigures, (const M* self), ())
UM_OLD_GETTER("_ZN18UtilizationMonitor17getKernelCountersEv", M::KernelCounters,
              getKernelCounters, (const M* self), ())
UM_OLD_GETTER("_ZN18UtilizationMonitor14getRunningTimeEPy", Counter,
              getRunningTime, (const M* self, Counter* row), (row))
UM_OLD_GETTER("_ZN18UtilizationMonitor13getIoWaitTimeEPy", Counter,
              getIoWaitTime, (const M* self, Counter* row), (row))
UM_OLD_GETTER("_ZN18UtilizationMonitor11getIdleTimeEPy", Counter, getIdleTime,
              (const M* self, Counter* row), (row))
UM_OLD_GETTER("_ZN18UtilizationMonitor12getTotalTimeEPy", Counter, getTotalTime,
              (const M* self, Counter* row), (row))
UM_OLD_GETTER("_ZN18UtilizationMonitor11getBusyTimeEPy", Counter, getBusyTime,
              (const M* self, Counter* row), (row))
