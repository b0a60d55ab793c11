#!/usr/bin/env bash
# Time stamps: "timeStamps" 0 (arrival) beside 1 (capture time).
#
# 1. The stamp model alone on synthetic streams with known capture times
#    (pure arithmetic, pinned to one core). Its table holds the rows that need
#    a sender clock (RTSP sender reports with a clock 200 ppm fast): the
#    stamping camera sends MPEG-TS over UDP, with no sender reports.
# 2. Through the built driver: the stamping camera on loopback, its stream
#    passed to two channels of the same driver, one per mode, so both see the
#    very same datagrams. Each scenario lasts STAMPS_SECONDS (32 s): the
#    model needs about 15 s of stream to settle its rate, so the figures are
#    judged from 15 s after the first capture on, and the events (restart,
#    stall) come at 20 s; bframes and h265 send H.264 High with 2 B-frames
#    and H.265 with 3 B-frames on a clean link. Not pinned: the camera, the link and the driver's
#    threads run as a host would run them.
# 3. The jitter scenario again with a picture of 1280 x 192: the camera's own
#    time from capture to sending (which no receiver sees) is then steady
#    within a few tenths of a millisecond, where at 1280 x 720 its least
#    moves by about 2 ms. Each run prints that time beside its stamps.
set -euo pipefail
build="$1"
cpu="${BENCH_CPU:-1}"
seconds="${STAMPS_SECONDS:-32}"
echo "== the stamp model alone, synthetic streams"
taskset -c "$cpu" "$build/bench/bench_stamps"
echo
echo "== through the driver (c: the median of stamp - capture, from 15 s on and before the event;"
echo "   p50/p99/max of |stamp - capture - c| from 15 s on, the event included; settled: frames from the"
echo "   first picture until 50 in a row are within 1 ms of c; re-anchor: frames and capture time from"
echo "   the event until 25 in a row are within 1 ms of c after (the median from 8 s after the event on);"
echo "   back: stamps earlier than the one before)"
for scenario in clean jitter clock restart stall bframes h265; do
    "$build/bench/bench_ipcamera" stamps --scenario="$scenario" --seconds="$seconds"
    echo
done
echo "== jitter with a camera whose own delay is steady (1280 x 192)"
"$build/bench/bench_ipcamera" stamps --scenario=jitter --seconds="$seconds" --width=1280 --height=192
