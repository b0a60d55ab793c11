#!/usr/bin/env bash
# Parallel initialisation: one InitHardware through the exported functions
# for 1, 4 and 16 loopback cameras, wall time against one camera; TCP cameras
# (an ffmpeg and a relay each) and clients of one RTSP server. Beside them
# the same opening done by FFmpeg alone.
set -euo pipefail
build="$1"
repeats="${IPCAM_INIT_REPEATS:-3}"
for peer in tcp rtsp; do
  "$build/bench/bench_ipcamera" init --peer="$peer" --repeats="$repeats"
  echo
done
