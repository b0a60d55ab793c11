#!/usr/bin/env bash
# Picture sink against `ffmpeg -threads 1 -i FILE -c:v mjpeg -q:v 31 -f null -`
# on the same files: frames per second on one core, and their ratio.
set -euo pipefail
build="$1"
work="$2"
frames="${PICTURE_BENCH_FRAMES:-250}"
repeats="${PICTURE_BENCH_REPEATS:-3}"
cpu="${BENCH_CPU:-1}"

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

printf '%-22s %12s %12s %8s\n' input "sink fps" "ffmpeg fps" ratio
for name in "${inputs[@]}"; do
  file="$work/$name.mkv"
  cat "$file" > /dev/null  # into the page cache
  # Best of the repeats for each side, run alternately.
  best_sink=0
  best_ffmpeg=0
  for _ in $(seq "$repeats"); do
    sink=$(taskset -c "$cpu" "$build/bench/bench_picture_sink" --input="$file" \
      --benchmark_format=json 2>/dev/null |
      python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["fps"])')
    rtime=$(taskset -c "$cpu" ffmpeg -nostdin -benchmark -threads 1 -i "$file" \
      -c:v mjpeg -q:v 31 -f null - 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
    ffmpeg_fps=$(python3 -c "print($frames / $rtime)")
    best_sink=$(python3 -c "print(max($best_sink, $sink))")
    best_ffmpeg=$(python3 -c "print(max($best_ffmpeg, $ffmpeg_fps))")
  done
  python3 -c "print('%-22s %12.1f %12.1f %8.2f' % ('$name', $best_sink, $best_ffmpeg, $best_sink / $best_ffmpeg))"
done
