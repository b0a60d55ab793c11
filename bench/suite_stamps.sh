#!/usr/bin/env bash
# The stamp model on synthetic streams with known capture times: arrival
# stamps (timeStamps 0) beside capture-time stamps (1), per scenario.
set -euo pipefail
build="$1"
cpu="${BENCH_CPU:-1}"
taskset -c "$cpu" "$build/bench/bench_stamps"
