#!/usr/bin/env bash
# Runs the benchmark suites: bench/run.sh BUILD_DIR [SUITE ...]
#
# Each suite is a script bench/suite_NAME.sh, called with the build folder
# and a scratch folder for its input files; without SUITE arguments every
# suite runs. Inputs are made with the ffmpeg command and removed at the end.
# Timed work is pinned to one core (taskset) so that figures compare per core.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: bench/run.sh BUILD_DIR [SUITE ...]}" && pwd)"
shift

work="$(mktemp -d "${TMPDIR:-/tmp}/vacq-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

export BENCH_CPU="${BENCH_CPU:-1}"   # the core the timed work runs on
echo "machine: $(nproc) cores; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

suites=("$@")
if [ ${#suites[@]} -eq 0 ]; then
  for script in "$here"/suite_*.sh; do
    name="$(basename "$script" .sh)"
    suites+=("${name#suite_}")
  done
fi
for suite in "${suites[@]}"; do
  echo
  echo "== $suite"
  mkdir -p "$work/$suite"
  bash "$here/suite_$suite.sh" "$build" "$work/$suite"
done
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
