#!/usr/bin/env bash
# Motion sink cost per packet over a bare av_read_frame loop on the same
# files, beside plain references and per-node copies.
set -euo pipefail
build="$1"
work="$2"
cpu="${BENCH_CPU:-1}"
repeats="${MOTION_BENCH_REPEATS:-5}"

src=(-f lavfi -i "testsrc2=size=1920x1080:rate=25" -vf "noise=alls=6:allf=t")
# Large packets in long groups: H.264 at a high rate, a key frame every 64.
ffmpeg -v error -y "${src[@]}" -frames:v 384 -c:v libx264 -preset ultrafast -qp 12 -g 64 \
  -keyint_min 64 -sc_threshold 0 -bf 0 "$work/h264-1080p-large-gop64.mkv"
# An ordinary camera stream: H.264, a key frame every 32.
ffmpeg -v error -y "${src[@]}" -frames:v 384 -c:v libx264 -preset veryfast -g 32 \
  -keyint_min 32 -sc_threshold 0 -bf 0 "$work/h264-1080p-gop32.mkv"
# MJPEG: every packet is a key frame, so every group holds one packet.
ffmpeg -v error -y "${src[@]}" -frames:v 256 -c:v mjpeg -q:v 3 "$work/mjpeg-1080p.mkv"

args=()
for file in "$work"/*.mkv; do
  cat "$file" > /dev/null
  args+=(--input="$file")
done
taskset -c "$cpu" "$build/bench/bench_motion_sink" "${args[@]}" \
  --benchmark_repetitions="$repeats" --benchmark_report_aggregates_only=true \
  --benchmark_format=json > "$work/motion.json"
python3 - "$work/motion.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {r["run_name"].replace("/real_time", ""): r["per_packet"] for r in runs if r.get("aggregate_name") == "median"}
inputs = sorted({name.split("/", 1)[1] for name in median})
print("%-26s %10s %10s %8s %10s %8s %10s %8s" % ("input (median of runs)", "bare us", "sink us",
      "sink %", "refs us", "refs %", "copies us", "copy %"))
for name in inputs:
    bare = median["BareLoop/" + name] * 1e6
    cells = []
    for variant in ("MotionSink", "PlainReferences", "NodeCopies"):
        value = median[variant + "/" + name] * 1e6
        cells += [value, (value / bare - 1) * 100]
    print("%-26s %10.2f %10.2f %+7.1f%% %10.2f %+7.1f%% %10.2f %+7.1f%%" % (name, bare, *cells))
PY
