#!/bin/sh
# Runs one libFuzzer target over its seed corpus for VACQ_FUZZ_SECONDS
# seconds (20 unless set). New inputs and any failing input go into the
# target's folder in the build tree, never into the seeds.
# Usage: run_fuzzer.sh TARGET SEED_FOLDER WORK_FOLDER
set -eu
target=$1
seeds=$2
work=$3
mkdir -p "$work/corpus" "$work/artifacts"
exec "$target" -max_total_time="${VACQ_FUZZ_SECONDS:-20}" -timeout=25 -rss_limit_mb=2560 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
