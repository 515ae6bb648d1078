#!/usr/bin/env bash
# Builds the reader fuzzer (clang, ASan + UBSan; the "fuzz" preset) and runs
# it for a bounded number of inputs, seeded with the fixture captures and the
# regression cases in fuzz/corpus/. A finding fails the run; its input is
# copied into fuzz/corpus/ to be committed as a regression case.
# FUZZ_RUNS sets the number of inputs (default 1000000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build reliability
runs=${FUZZ_RUNS:-1000000}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mkdir -p fuzz/corpus
work=$(mktemp -d /tmp/reader-fuzz-XXXXXX)
mkdir "$work/new" "$work/findings"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# New inputs go to a scratch folder: the committed corpus changes only by a
# finding.
status=0
build-fuzz/fuzz/reader_fuzzer -runs="$runs" -max_len=16384 \
  -dict=fuzz/stat.dict -use_value_profile=1 -print_final_stats=1 \
  -artifact_prefix="$work/findings/" \
  "$work/new" tests/fixtures fuzz/corpus >"$work/log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log"
  for finding in "$work"/findings/*; do
    [ -e "$finding" ] || continue
    cp "$finding" fuzz/corpus/
    echo "finding kept as fuzz/corpus/$(basename "$finding"):"
    od -c "$finding" | head -n 20
  done
  rm -rf "$work"
  echo "reader fuzzer: 0 passed, 1 failed"
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/log" || true
rm -rf "$work"
echo "reader fuzzer: 1 passed, 0 failed ($runs runs)"
