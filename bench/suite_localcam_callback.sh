#!/usr/bin/env bash
# Local camera frame callback against libjpeg-turbo called directly, on the
# same camera-like picture (a scene with sensor noise, fixed seed) held as the
# grabber delivers it: 24-bit BGR, rows bottom-up. 640x480, 1280x720 and
# 1920x1080 at IJG quality 50 and 75: CPU time per frame on one core, the
# ratio callback / direct, and the size and PSNR of what each path makes.
#
# The callback is the driver's CSampleGrabberCB::SampleCB, started for a
# local camera channel at the case's resolution and quality; its host only
# counts the pictures. "direct" makes a compressor per frame as the callback's
# encoder does; "kept" keeps compressor and output buffer from frame to frame.
# The goal: the callback within 10 % of direct.
#
# The paths run in turn, frame after frame in a shuffled order, so that they
# meet the same load of the shared machine; each frame is timed by the
# thread's CPU clock. LOCALCAM_BENCH_REPEATS (default 3) repetitions of
# LOCALCAM_BENCH_MIN_TIME (default 1) seconds per case.
set -euo pipefail
build="$1"
work="$2"
export cpu="${BENCH_CPU:-1}"
export repeats="${LOCALCAM_BENCH_REPEATS:-3}"
min_time="${LOCALCAM_BENCH_MIN_TIME:-1}"
program="$build/bench/bench_localcam_callback"
[ -x "$program" ] || { echo "$program missing: configure with -DVACQ_BUILD_BENCH=ON" >&2; exit 1; }

"$program" --quality > "$work/quality.txt"
taskset -c "$cpu" "$program" --benchmark_filter='^SideBySide/' --benchmark_min_time="$min_time" \
  --benchmark_repetitions="$repeats" --benchmark_format=json > "$work/timing.json"

python3 - "$work/quality.txt" "$work/timing.json" <<'PY'
import json, os, statistics, sys

quality_lines = open(sys.argv[1]).read().split("\n")
library = next(l.split(" ", 1)[1] for l in quality_lines if l.startswith("library "))
noise = next(l.split(" ", 1)[1] for l in quality_lines if l.startswith("noise "))
quality = {}
for line in quality_lines:
    f = line.split()
    if f and f[0] == "quality":
        w, h, q = int(f[1]), int(f[2]), int(f[3])
        quality[(w, h, q)] = dict(cb_bytes=int(f[4]), direct_bytes=int(f[5]), cb_psnr=float(f[6]),
                                  direct_psnr=float(f[7]), identical=f[8] == "1", replaced=int(f[9]))

runs = {}
for r in json.load(open(sys.argv[2]))["benchmarks"]:
    if r.get("run_type") != "iteration":
        continue
    if r.get("error_occurred"):
        sys.exit("%s: %s" % (r["run_name"], r.get("error_message")))
    case = r["run_name"].split("/")[1] + "/" + r["run_name"].split("/")[2]
    runs.setdefault(case, []).append(r)

print("libjpeg-turbo %s; picture: a scene with sensor noise (%s); one core (CPU %s)"
      % (library.replace("libjpeg-turbo ", ""), noise, os.environ["cpu"]))
print("Thread CPU milliseconds per frame: the median over the frames of a repetition, then the median of %s"
      % os.environ["repeats"])
print("repetitions; callback/direct: that ratio, with the lowest and highest ratio of single repetitions.")
head = "%-13s %6s %8s %8s %21s %6s %8s %13s %6s %11s | %15s %15s %5s %8s"
print(head % ("case", "frames", "callback", "direct", "callback/direct", "goal", "kept", "callback/kept",
              "copy", "copy+direct", "JPEG bytes cb", "PSNR dB cb", "same", "replaced"))
print(head % ("", "", "", "", "[range]", "<=1.10", "", "", "", "", "/ direct", "/ direct", "bytes", ""))
missed = []
for (w, h, q) in sorted(quality, key=lambda k: (k[0] * k[1], k[2])):
    case = "%dx%d/q%d" % (w, h, q)
    reps = runs[case]
    def med(counter):
        return statistics.median(r[counter] for r in reps)
    cb, direct, kept = med("callback_ms"), med("direct_ms"), med("kept_ms")
    ratios = [r["callback_ms"] / r["direct_ms"] for r in reps]
    ratio = cb / direct
    met = ratio <= 1.10
    if not met:
        missed.append(case)
    qv = quality[(w, h, q)]
    cb_psnr = "%.2f" % qv["cb_psnr"] if qv["cb_psnr"] >= 0 else "subst"
    replaced = qv["replaced"] + sum(int(r["replaced"]) for r in reps)
    print("%-13s %6d %8.3f %8.3f %5.3f [%5.3f-%5.3f] %6s %8.3f %13.3f %6.3f %11.3f | %7d / %-6d %6s / %-6.2f %5s %8d"
          % ("%dx%d q%d" % (w, h, q), sum(int(r["frames"]) for r in reps), cb, direct, ratio, min(ratios),
             max(ratios), "met" if met else "MISSED", kept, cb / kept, med("copy_ms"),
             med("copy_then_direct_ms"), qv["cb_bytes"], qv["direct_bytes"], cb_psnr, qv["direct_psnr"],
             "yes" if qv["identical"] else "NO", replaced))
print()
print("frames: frames per path over all repetitions. kept: direct with libjpeg's compressor and output")
print("buffer kept from frame to frame. copy: a bitmap file copy of the sample alone. copy+direct: that")
print("copy, then direct reading it (the callback's work before it encoded in place). replaced: pictures the")
print("callback handed on as the substitute picture because they exceeded the channel's granted size.")
print()
print("What differs between callback and direct: not the encoder settings (JFIF 96 dpi, BGR in, YCbCr")
print("4:2:0, IJG quality tables not forced to baseline, sequential, standard Huffman tables, bottom-up")
print("rows; 'same bytes' compares the two JPEGs), but the work around the encoder:")
print("  - the callback keeps its image kit's row table and output buffer from frame to frame and reads")
print("    the sample where it is, as kept does; direct makes its compressor and output per frame;")
print("  - the callback also reads the host clock, counts, parses the bitmap headers, checks the size")
print("    against the channel's granted maximum and hands the picture to the host, whose callback here")
print("    only counts (a real host also copies the picture).")
print("PSNR: over all RGB samples of the JPEG decoded by libjpeg-turbo, against the noisy source picture.")
if missed:
    print("Goal (callback within 10 %% of direct) missed for: %s" % ", ".join(missed))
else:
    print("Goal (callback within 10 % of direct) met in every case.")
PY
