#!/usr/bin/env bash
# Many cameras: N loopback cameras sending the same H.264 1280x720 25 Hz
# stream over UDP, recorded at once through the exported functions as
# pictures and as groups of pictures. CPU of the benchmark process (which
# hosts the driver) per delivered picture beside a bare decode-and-encode
# loop over the same stream, frames lost, the largest N without a loss.
#
# The cameras are ffmpeg processes copying a prepared camera-like stream at
# its rate (no encoding), so that they leave the two cores to the driver;
# their CPU is measured and printed too, as is that of one live-encoding
# ffmpeg camera for comparison. The work is not pinned: the driver's
# reading threads use every core.
set -euo pipefail
build="$1"
work="$2"
window="${IPCAM_MANY_WINDOW:-8}"

# A camera-like stream: a moving test picture with sensor noise, H.264 as a
# camera encodes it (no B-frames, a key frame a second, 4 Mbit/s), 10 s.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" -vf "noise=alls=6:allf=t" -frames:v 250 \
  -c:v libx264 -preset veryfast -tune zerolatency -profile:v main -pix_fmt yuv420p -g 25 -keyint_min 25 \
  -sc_threshold 0 -bf 0 -b:v 4M -maxrate 4M -bufsize 1M -threads 1 -f mpegts "$work/camera-720p.ts"

"$build/bench/bench_ipcamera" camera-cost
echo
"$build/bench/bench_ipcamera" many --input="$work/camera-720p.ts" --window="$window"
