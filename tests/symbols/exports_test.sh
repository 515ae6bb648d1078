#!/usr/bin/env bash
# The core library's dynamic symbol table holds UtilizationMonitor's members
# and the C interface's functions, and nothing else: no internal type, and no instantiation or type from the
# headers it uses, that a host could come to depend on.
#
# And every symbol the SONAME has exported is still there (BASELINE, one
# mangled name a line), so that binaries linked against an earlier release
# of this major version keep loading: a member made const keeps its old
# non-const name (src/core/nonconst_getters.cpp).
#
#   exports_test.sh LIBRARY C-HEADER BASELINE
set -euo pipefail
lib=$1
header=$2
baseline=$3

# Defined symbols only: what the library imports (libstdc++, Boost, libc)
# is not its interface.
mapfile -t symbols < <(nm -D --defined-only --format=posix "$lib" | awk '{print $1}' | c++filt | sort -u)
[ ${#symbols[@]} -gt 0 ] || { echo "no defined dynamic symbols in $lib"; exit 1; }

status=0
for s in "${symbols[@]}"; do
  case $s in
    UtilizationMonitor::*) ;;
    # The C interface: exactly the functions its header declares.
    um_*) grep -qE "[ *]$s\(" "$header" || { echo "exported but not in utilization_monitor.h: $s"; status=1; } ;;
    *) echo "exported but not UtilizationMonitor's: $s"; status=1 ;;
  esac
done

# And the interface is there: a table that lost it would pass the loop.
table=$(printf '%s\n' "${symbols[@]}")
for s in 'UtilizationMonitor::UtilizationMonitor(unsigned int, double, double)' \
         'UtilizationMonitor::~UtilizationMonitor()' \
         'UtilizationMonitor::start()' 'UtilizationMonitor::stop()' \
         'UtilizationMonitor::waitForNewSample(unsigned long long, unsigned int)' \
         'UtilizationMonitor::readPerCpuStats(unsigned long long**&, int&, char const*)' \
         'UtilizationMonitor::UtilizationMonitor(unsigned int, double, double, UtilizationMonitor::Scope, int)' \
         um_version um_monitor_new um_monitor_new_for_process um_monitor_free \
         um_monitor_start um_monitor_stop um_monitor_is_running um_monitor_figures \
         um_monitor_sample_count um_monitor_wait_for_new_sample um_monitor_container_figures \
         um_monitor_load_figures um_monitor_kernel_counters um_monitor_wait_for_cpu_pressure; do
  # Not a pipe into grep -q: under pipefail, printf's SIGPIPE when grep
  # stops at the first match would count as a miss.
  grep -qxF "$s" <<<"$table" || { echo "missing from the table: $s"; status=1; }
done

mapfile -t mangled < <(nm -D --defined-only --format=posix "$lib" | awk '{print $1}' | sort -u)
have=$(printf '%s\n' "${mangled[@]}")
while read -r s; do
  [ -n "$s" ] || continue
  grep -qxF "$s" <<<"$have" || { echo "no longer exported: $s ($(c++filt "$s"))"; status=1; }
done <"$baseline"

[ $status -eq 0 ] && echo "${#symbols[@]} symbols, all UtilizationMonitor's or the C interface's"
exit $status
