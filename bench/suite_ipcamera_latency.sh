#!/usr/bin/env bash
# Latency: a camera made by the benchmark (a thread of its own) stamps each
# frame as it sends it and draws the frame number into the picture; the
# number is read back from every JPEG the driver hands to the host. Send to
# hand-off over a 60 s run, and the same over a shorter run of a stream whose
# frames end only when the next begins (MPEG-TS's default).
set -euo pipefail
build="$1"
seconds="${IPCAM_LATENCY_SECONDS:-60}"
"$build/bench/bench_ipcamera" latency --seconds="$seconds"
echo
"$build/bench/bench_ipcamera" latency --seconds="${IPCAM_LATENCY_OPEN_SECONDS:-10}" --open-pes-length
