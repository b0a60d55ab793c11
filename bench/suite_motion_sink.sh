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
ffmpeg -v error -y "${src[@]}" -frames:v 384 -c:v libx264 -preset ultrafast -qp 22 -g 64 \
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
  --benchmark_repetitions="$repeats" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json > "$work/motion.json"
python3 - "$work/motion.json" <<'PY'
import json, sys
runs = [r for r in json.load(open(sys.argv[1]))["benchmarks"] if r.get("run_type") == "iteration"]
by = {}
for r in runs:
    by.setdefault(r["run_name"].replace("/real_time", ""), []).append(r)
def best(name):  # the fastest repetition, with its page faults
    r = min(by[name], key=lambda r: r["per_packet"])
    return r["per_packet"] * 1e6, r["faults_per_packet"]
print("microseconds per packet (fastest of the repetitions), +% over the bare loop, page faults per packet")
print("%-26s %16s %24s %24s %24s" % ("input", "bare", "motion sink", "plain references", "node copies"))
for name in sorted({n.split("/", 1)[1] for n in by}):
    bare, bare_faults = best("BareLoop/" + name)
    line = "%-26s %8.2f (%5.2f)" % (name, bare, bare_faults)
    for variant in ("MotionSink", "PlainReferences", "NodeCopies"):
        value, faults = best(variant + "/" + name)
        line += " %8.2f %+6.1f%% (%5.2f)" % (value, (value / bare - 1) * 100, faults)
    print(line)
PY
