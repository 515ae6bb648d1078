#!/usr/bin/env bash
# Builds the fuzzers (clang, ASan + UBSan; the "fuzz" preset) and runs each
# for a bounded number of inputs: the reader, seeded with the fixture
# captures and the regression cases in fuzz/corpus/, and the reader's number
# facet against the standard one, seeded with fuzz/counter-corpus/, and the
# cgroup and mountinfo parsers, seeded with fuzz/cgroup-corpus/, and the
# web configuration loader, seeded with fuzz/web-config-corpus/. A
# finding fails the run; its input is copied into the fuzzer's corpus folder
# to be committed as a regression case.
# FUZZ_RUNS sets the number of inputs per fuzzer (default 1000000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build reliability
runs=${FUZZ_RUNS:-1000000}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
passed=0
failed=0

# run_fuzzer NAME CORPUS MAX_LEN DICT [SEED_DIR...]
run_fuzzer() {
  local name=$1 corpus=$2 max_len=$3 dict=$4
  shift 4
  mkdir -p "$corpus"
  local work
  work=$(mktemp -d /tmp/$name-XXXXXX)
  mkdir "$work/new" "$work/findings"
  # New inputs go to a scratch folder: the committed corpus changes only by
  # a finding.
  local status=0
  build-fuzz/fuzz/$name -runs="$runs" -max_len="$max_len" \
    -dict="$dict" -use_value_profile=1 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" \
    "$work/new" "$@" "$corpus" >"$work/log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/log"
    for finding in "$work"/findings/*; do
      [ -e "$finding" ] || continue
      cp "$finding" "$corpus/"
      echo "finding kept as $corpus/$(basename "$finding"):"
      od -c "$finding" | head -n 20
    done
    failed=$((failed + 1))
    echo "$name: failed"
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/log" || true
    passed=$((passed + 1))
    echo "$name: passed ($runs runs)"
  fi
  rm -rf "$work"
}

run_fuzzer reader_fuzzer fuzz/corpus 16384 fuzz/stat.dict tests/fixtures
run_fuzzer counter_fuzzer fuzz/counter-corpus 256 fuzz/stat.dict
run_fuzzer cgroup_fuzzer fuzz/cgroup-corpus 4096 fuzz/stat.dict
# YAML parsing is slower per input: a tenth of the runs, still bounded.
runs=$(( (runs + 9) / 10 ))
run_fuzzer web_config_fuzzer fuzz/web-config-corpus 4096 fuzz/web-config.dict
echo "fuzzers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
