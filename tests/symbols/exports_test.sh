#!/usr/bin/env bash
# The core library's dynamic symbol table holds UtilizationMonitor's members
# and nothing else: no internal type, and no instantiation or type from the
# headers it uses, that a host could come to depend on.
#
#   exports_test.sh LIBRARY
set -euo pipefail
lib=$1

# Defined symbols only: what the library imports (libstdc++, Boost, libc)
# is not its interface.
mapfile -t symbols < <(nm -D --defined-only --format=posix "$lib" | awk '{print $1}' | c++filt | sort -u)
[ ${#symbols[@]} -gt 0 ] || { echo "no defined dynamic symbols in $lib"; exit 1; }

status=0
for s in "${symbols[@]}"; do
  case $s in
    UtilizationMonitor::*) ;;
    *) echo "exported but not UtilizationMonitor's: $s"; status=1 ;;
  esac
done

# And the interface is there: a table that lost it would pass the loop.
for s in 'UtilizationMonitor::UtilizationMonitor(unsigned int, double, double)' \
         'UtilizationMonitor::~UtilizationMonitor()' \
         'UtilizationMonitor::start()' 'UtilizationMonitor::stop()' \
         'UtilizationMonitor::waitForNewSample(unsigned long long, unsigned int)' \
         'UtilizationMonitor::readPerCpuStats(unsigned long long**&, int&, char const*)'; do
  printf '%s\n' "${symbols[@]}" | grep -qxF "$s" || { echo "missing from the table: $s"; status=1; }
done

[ $status -eq 0 ] && echo "${#symbols[@]} symbols, all UtilizationMonitor's"
exit $status
