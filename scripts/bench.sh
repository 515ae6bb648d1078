#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them and the psutil comparison on
# this machine, and writes bench/results/: the raw JSON, results.json,
# table.md and cost_per_sample.png, and utilmon against mpstat, vmstat and
# node_exporter (utilmon_cost.*, scrape_bench.*). Takes about eight minutes.
#
#   scripts/bench.sh    (BENCH_BUILD_DIR, default build-bench;
#                        BENCH_RESULTS_DIR, default bench/results)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build bench

build_dir=${BENCH_BUILD_DIR:-build-bench}
results=${BENCH_RESULTS_DIR:-bench/results}
# Debian's interpreter, which has python3-psutil and python3-matplotlib.
python=/usr/bin/python3

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DUTILIZATION_MONITOR_BUILD_BENCHMARKS=ON \
  -DUTILIZATION_MONITOR_BUILD_TESTS=OFF -DUTILIZATION_MONITOR_BUILD_EXAMPLES=OFF
cmake --build "$build_dir" --target reader_bench monitor_bench um_bench_shim \
  collector_bench cause_bench utilmon

captures="$build_dir/bench/captures"
mkdir -p "$results"
"$python" bench/gen_stat.py "$captures" 16 256 1024 4096

# Each comparison alternates its two sides round by round within one run:
# the floor, the reader and the arithmetic in reader_bench's BM_Rounds, a
# sample and psutil in psutil_bench.py.
"$build_dir/bench/reader_bench" --captures="$captures" \
  --benchmark_filter='^BM_Rounds/' \
  --benchmark_out="$results/reader_bench.json" --benchmark_out_format=json
"$python" bench/psutil_bench.py "$build_dir/bench/libum_bench_shim.so" \
  "$captures" "$results/psutil_bench.json" 16 256 1024 4096
"$build_dir/bench/monitor_bench" \
  --benchmark_out="$results/monitor_bench.json" --benchmark_out_format=json

# What the cause adds to a sample, and the run delay of 64 threads against
# the pressure as the wait share's source, rounds alternated.
"$build_dir/bench/cause_bench" \
  --benchmark_out="$results/cause_bench.json" --benchmark_out_format=json

# One Collect() of the Prometheus collector and its text serialization.
"$build_dir/bench/collector_bench" --benchmark_repetitions=7 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/collector_bench.json" --benchmark_out_format=json

# utilmon beside mpstat and vmstat (about a minute), and one scrape of
# utilmon --listen beside node_exporter's (under a minute).
"$python" bench/utilmon_cost.py "$build_dir/tools/utilmon" "$results/utilmon_cost.json" 5 10
# utilmon in container scope beside host scope (under a minute).
"$python" bench/utilmon_scope_cost.py "$build_dir/tools/utilmon" "$results/utilmon_scope_cost.json" 5 10
"$python" bench/scrape_bench.py "$build_dir/tools/utilmon" "$results/scrape_bench.json" 7 500

"$python" bench/report.py "$results/reader_bench.json" "$results/monitor_bench.json" \
  "$results" "$results/psutil_bench.json"
echo "wrote $results/table.md, utilmon_cost.md, utilmon_scope_cost.md, scrape_bench.md and cost_per_sample.png"
