#!/usr/bin/env bash
# Picture sink against `ffmpeg -threads 1 -i FILE -c:v mjpeg -q:v 31 -f null -`
# on the same files: frames per second on one core, and their ratio. Beside
# them a bare decode-and-encode loop, the least the sink's work can cost.
set -euo pipefail
build="$1"
work="$2"
frames="${PICTURE_BENCH_FRAMES:-250}"
export repeats="${PICTURE_BENCH_REPEATS:-3}"
export cpu="${BENCH_CPU:-1}"
export build work frames

# Camera-like content: a moving test picture with sensor noise.
make_input() {  # name size codec options...
  local name="$1" size="$2"
  shift 2
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" \
    -vf "noise=alls=6:allf=t" -frames:v "$frames" "$@" "$work/$name.mkv"
}
inputs=()
for size in 1280x720 1920x1080; do
  make_input "h264-$size" "$size" -c:v libx264 -preset veryfast -g 50 -bf 0 -pix_fmt yuv420p
  make_input "mpeg4-$size" "$size" -c:v mpeg4 -q:v 4 -g 50 -bf 0
  make_input "mjpeg420-$size" "$size" -c:v mjpeg -q:v 4 -pix_fmt yuvj420p
  make_input "mjpeg422-$size" "$size" -c:v mjpeg -q:v 4 -pix_fmt yuvj422p
  inputs+=("h264-$size" "mpeg4-$size" "mjpeg420-$size" "mjpeg422-$size")
done
# The same H.264 without noise: decoding gets cheaper, so the range conversion
# the command adds weighs more.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$frames" \
  -c:v libx264 -preset veryfast -g 50 -bf 0 -pix_fmt yuv420p "$work/h264-clean-1920x1080.mkv"
inputs+=("h264-clean-1920x1080")

python3 - "${inputs[@]}" <<'PY'
import json, os, re, subprocess, sys

build, work, cpu = os.environ["build"], os.environ["work"], os.environ["cpu"]
frames, repeats = int(os.environ["frames"]), int(os.environ["repeats"])

def sink_run(path):
    out = subprocess.run(["taskset", "-c", cpu, build + "/bench/bench_picture_sink",
                          "--input=" + path, "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    runs = {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}
    sink, bare = runs["PictureSink"], runs["BareDecodeEncode"]
    pictures = sink["pictures"]
    # fps by wall-clock time and by CPU time (times are in ms)
    return (sink["fps"], pictures / sink["cpu_time"] * 1e3,
            bare["fps"], bare["fps"] * bare["real_time"] / bare["cpu_time"])

def ffmpeg_run(path):
    err = subprocess.run(["taskset", "-c", cpu, "ffmpeg", "-nostdin", "-benchmark", "-threads", "1",
                          "-i", path, "-c:v", "mjpeg", "-q:v", "31", "-f", "null", "-"],
                         check=True, capture_output=True, text=True).stderr
    m = re.search(r"utime=([\d.]+)s stime=([\d.]+)s rtime=([\d.]+)s", err)
    utime, stime, rtime = map(float, m.groups())
    return frames / rtime, frames / (utime + stime)

print("fps on one core, best of %d alternating runs (wall clock | CPU time)" % repeats)
print("%-20s %15s %15s %15s %13s" % ("input", "sink", "bare loop", "ffmpeg", "sink/ffmpeg"))
for name in sys.argv[1:]:
    path = "%s/%s.mkv" % (work, name)
    best_sink, best_ffmpeg = [0.0] * 4, [0.0] * 2
    for _ in range(repeats):
        best_sink = [max(a, b) for a, b in zip(best_sink, sink_run(path))]
        best_ffmpeg = [max(a, b) for a, b in zip(best_ffmpeg, ffmpeg_run(path))]
    print("%-20s %7.1f|%7.1f %7.1f|%7.1f %7.1f|%7.1f %6.2f|%6.2f" % (
        name, best_sink[0], best_sink[1], best_sink[2], best_sink[3], best_ffmpeg[0],
        best_ffmpeg[1], best_sink[0] / best_ffmpeg[0], best_sink[1] / best_ffmpeg[1]))
PY
