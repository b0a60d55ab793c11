#!/usr/bin/env bash
# Hostile RTSP servers: Authorization headers that reach another address
# after a redirect, connections of a redirect loop, and the memory and call
# times of a 200 MB description; one process each (the peak memory is the
# process's).
set -euo pipefail
build="$1"
seconds="${RTSP_HOSTILE_SECONDS:-5}"
for mode in elsewhere loop large; do
  echo "-- $mode"
  timeout 300 "$build/bench/bench_hostile_rtsp" "$mode" --seconds="$seconds"
done
