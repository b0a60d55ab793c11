#!/usr/bin/env bash
# Parallel initialisation: one InitHardware through the exported functions
# for 1, 4 and 16 loopback cameras, wall time against one camera, beside the
# same openings done by FFmpeg alone (one thread per camera, all at once).
#
# The cameras are TCP cameras (an ffmpeg and a relay each). Clients of the
# RTSP test server can be added with IPCAM_INIT_PEERS="tcp rtsp"; GStreamer's
# RTSP server (1.22 here) sometimes aborts in gst_rtsp_media_get_rates when
# 16 clients set up its shared path at once, and is then started again.
set -euo pipefail
build="$1"
repeats="${IPCAM_INIT_REPEATS:-3}"
for peer in ${IPCAM_INIT_PEERS:-tcp}; do
  "$build/bench/bench_ipcamera" init --peer="$peer" --repeats="$repeats"
  echo
done
