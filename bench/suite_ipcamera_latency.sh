#!/usr/bin/env bash
# Latency: a camera made by the benchmark (a thread of its own) stamps each
# frame as it sends it and draws the frame number into the picture; the
# number is read back from every JPEG the driver hands to the host. Send to
# hand-off per transport, each with the reader as it is and with today's
# reader beside it (FFmpeg's parsers framing the stream: a frame goes on when
# the next one begins):
#   - H.264 in MPEG-TS over UDP with the PES length written,
#   - the same with the PES length left open (MPEG-TS's default),
#   - raw MJPEG over UDP.
#   - H.264 over RTSP (TCP and UDP): the camera's frames, one per datagram,
#     through the tests' GStreamer RTSP server. RTSP is framed by FFmpeg's
#     parser in both readers (its H.264 depacketiser does not pass the RTP
#     marker on), so it runs once per transport.
set -euo pipefail
build="$1"
seconds="${IPCAM_LATENCY_SECONDS:-60}"
run() {
    "$build/bench/bench_ipcamera" latency --seconds="$seconds" "$@"
    echo
}
echo "== H.264, MPEG-TS over UDP, PES length written"
run
run --today
echo "== H.264, MPEG-TS over UDP, PES length open"
run --open-pes-length
run --open-pes-length --today
echo "== MJPEG over UDP"
run --mjpeg
run --mjpeg --today
echo "== H.264 over RTSP"
run --rtsp=tcp
run --rtsp=udp
