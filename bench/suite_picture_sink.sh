#!/usr/bin/env bash
# Picture sink against the ffmpeg command on the same files, doing the same
# work: frames per second on one core, and the quality of what each one makes.
#
# Speed: the sink; a bare decode-and-encode loop that leaves the levels as
# decoded (the work of the sink before it expanded limited range); the same
# loop expanding limited range first (the least work of the sink); the command
# `ffmpeg -threads 1 -i FILE -c:v mjpeg -q:v 31 -f null -`, whose scaler
# converts limited range to the encoder's full range; and the same command
# without conversion (`-strict -1 -pix_fmt` of the decoded format).
# PICTURE_BENCH_BASELINE=PATH adds the sink of another build (a
# bench_picture_sink program) as "before".
#
# Quality: PSNR of the JPEGs, decoded with djpeg (libjpeg-turbo, not FFmpeg),
# against the source decoded and converted to full-range RGB, over every 25th
# picture. Speed is never bought with wrong pictures unseen.
#
# Motion-JPEG inputs also show the sink's own cost per picture (demuxing left
# out) with every picture encoded again and with pictures handed on as sent.
#
# PICTURE_BENCH_ONLY=REGEX limits the inputs by name.
set -euo pipefail
build="$1"
work="$2"
frames="${PICTURE_BENCH_FRAMES:-250}"
export repeats="${PICTURE_BENCH_REPEATS:-3}"
export cpu="${BENCH_CPU:-1}"
export baseline="${PICTURE_BENCH_BASELINE:-}"
only="${PICTURE_BENCH_ONLY:-.}"
export build work frames

command -v djpeg >/dev/null || { echo "djpeg missing: install libjpeg-turbo-progs (make deps)" >&2; exit 1; }

# Camera-like content: a moving test picture with sensor noise.
make_input() {  # name size codec options...
  local name="$1" size="$2"
  shift 2
  [[ "$name" =~ $only ]] || return 0
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" \
    -vf "noise=alls=6:allf=t" -frames:v "$frames" "$@" "$work/$name.mkv"
  inputs+=("$name")
}
inputs=()
for size in 1280x720 1920x1080; do
  make_input "h264-$size" "$size" -c:v libx264 -preset veryfast -g 50 -bf 0 -pix_fmt yuv420p
  make_input "mpeg4-$size" "$size" -c:v mpeg4 -q:v 4 -g 50 -bf 0
  make_input "mjpeg420-$size" "$size" -c:v mjpeg -q:v 4 -pix_fmt yuvj420p
  make_input "mjpeg422-$size" "$size" -c:v mjpeg -q:v 4 -pix_fmt yuvj422p
done
# The same H.264 without noise: decoding gets cheaper, so the range conversion
# weighs more.
if [[ "h264-clean-1920x1080" =~ $only ]]; then
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$frames" \
    -c:v libx264 -preset veryfast -g 50 -bf 0 -pix_fmt yuv420p "$work/h264-clean-1920x1080.mkv"
  inputs+=("h264-clean-1920x1080")
fi

echo "Range expansion of one picture, limited to full range: the sink's fast path and libswscale"
taskset -c "$cpu" "$build/bench/bench_picture_sink" --benchmark_min_time=0.2 2>&1 |
  grep -E '^(Benchmark|-|Range)'
echo

python3 - "${inputs[@]}" <<'PY'
import glob, json, os, re, subprocess, sys

build, work, cpu = os.environ["build"], os.environ["work"], os.environ["cpu"]
frames, repeats = int(os.environ["frames"]), int(os.environ["repeats"])
baseline = os.environ["baseline"]
STEP = 25  # every 25th picture is measured for quality

def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)

def probe(path):
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
               "stream=width,height,pix_fmt", "-of", "json", path]).stdout
    s = json.loads(out)["streams"][0]
    return s["width"], s["height"], s["pix_fmt"]

def sink_run(program, path, name):
    """fps of one benchmark (PictureSink, BareDecodeEncode, ...) by wall clock and by CPU time,
    in a process of its own: one that ran another benchmark first would be warmer."""
    out = run(["taskset", "-c", cpu, program, "--input=" + path, "--benchmark_filter=^%s/" % name,
               "--benchmark_format=json"]).stdout
    b = json.loads(out)["benchmarks"][0]
    # times are in ms
    return b["fps"], b["fps"] * b["real_time"] / b["cpu_time"]

def ffmpeg_args(path, pix_fmt, output):
    args = ["ffmpeg", "-nostdin", "-y", "-threads", "1", "-i", path, "-c:v", "mjpeg", "-q:v", "31"]
    if pix_fmt:
        args += ["-strict", "-1", "-pix_fmt", pix_fmt]
    return args + output

def ffmpeg_run(path, pix_fmt):
    err = run(["taskset", "-c", cpu, *ffmpeg_args(path, pix_fmt, ["-benchmark", "-f", "null", "-"])]).stderr
    m = re.search(r"utime=([\d.]+)s stime=([\d.]+)s rtime=([\d.]+)s", err)
    utime, stime, rtime = map(float, m.groups())
    return frames / rtime, frames / (utime + stime)

def psnr(name, label, pictures, offset, width, height, reference):
    """PSNR of the pictures (source frame n is pictures[n - offset])."""
    ppms = []
    for n in range(STEP // 2, frames, STEP):
        jpeg = pictures[n - offset]
        ppm = "%s/%s-%s-%05d.ppm" % (work, name, label, n)
        run(["djpeg", "-ppm", "-outfile", ppm, jpeg])
        ppms.append(ppm)
    out = run([build + "/bench/bench_picture_quality", "--reference=" + reference,
               "--size=%dx%d" % (width, height), *ppms]).stdout
    for ppm in ppms:
        os.remove(ppm)
    return float(out.split()[1])

def quality(name, path, pix_fmt, width, height):
    reference = "%s/%s-reference.rgb" % (work, name)
    run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-i", path, "-vf",
         "select='eq(mod(n\\,%d)\\,%d)'" % (STEP, STEP // 2), "-fps_mode", "passthrough",
         "-sws_flags", "accurate_rnd+full_chroma_int", "-pix_fmt", "rgb24", "-f", "rawvideo", reference])
    result = {}
    saved = "%s/sink" % work
    run([build + "/bench/bench_picture_sink", "--input=" + path, "--save-pictures=" + saved])
    pictures = sorted(glob.glob("%s/%s.mkv/*.jpg" % (saved, name)))
    # The sink's first packet never becomes a picture: its pictures are the last ones.
    result["sink"] = psnr(name, "sink", pictures, frames - len(pictures), width, height, reference)
    for label, fmt in (("ffmpeg", None), ("unconverted", pix_fmt)):
        folder = "%s/%s-%s" % (work, name, label)
        os.makedirs(folder, exist_ok=True)
        run(ffmpeg_args(path, fmt, ["-v", "error", "-fps_mode", "passthrough", "-start_number", "0",
                                    folder + "/%05d.jpg"]))
        pictures = sorted(glob.glob(folder + "/*.jpg"))
        result[label] = psnr(name, label, pictures, frames - len(pictures), width, height, reference)
        run(["rm", "-rf", folder])
    run(["rm", "-rf", saved, reference])
    return result

def hand_on(path):
    out = run(["taskset", "-c", cpu, build + "/bench/bench_picture_sink", "--input=" + path,
               "--benchmark_filter=^Push", "--benchmark_format=json"]).stdout
    runs = {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}
    # seconds per picture, and the size of what reaches the host
    return runs["PushEncodedAgain"]["per_picture"], runs["PushJpegAsSent"]["per_picture"]

rows = []
hand_on_rows = []
for name in sys.argv[1:]:
    path = "%s/%s.mkv" % (work, name)
    width, height, pix_fmt = probe(path)
    best = {}
    def keep(key, value):
        best[key] = [max(a, b) for a, b in zip(best.get(key, [0.0, 0.0]), value)]
    program = build + "/bench/bench_picture_sink"
    runs = [("sink", program, "PictureSink"), ("bare", program, "BareDecodeEncode"),
            ("expanding", program, "BareDecodeExpandEncode")]
    if baseline:
        runs.append(("before", baseline, "PictureSink"))
    for repeat in range(repeats):
        # Each in turn first, so that no one always follows the same neighbour.
        for key, binary, benchmark in runs[repeat % len(runs):] + runs[:repeat % len(runs)]:
            keep(key, sink_run(binary, path, benchmark))
        keep("ffmpeg", ffmpeg_run(path, None))
        keep("unconverted", ffmpeg_run(path, pix_fmt))
    rows.append((name, pix_fmt, best, quality(name, path, pix_fmt, width, height)))
    if name.startswith("mjpeg"):
        hand_on_rows.append((name, hand_on(path)))

columns = ["sink", "bare", "expanding"] + (["before"] if baseline else []) + ["ffmpeg", "unconverted"]
titles = {"sink": "sink", "bare": "bare loop", "expanding": "expanding loop", "before": "sink before",
          "ffmpeg": "ffmpeg", "unconverted": "ffmpeg -pix_fmt"}
print("Speed: frames per second on one core, best of %d alternating runs (wall clock | CPU time)."
      % repeats)
print("  bare loop: decode + encode with the levels left as decoded (the old sink's work)")
print("  expanding loop: the bare loop expanding limited range first, as the sink does (its least work)")
print("  ffmpeg: the command, which converts the range; ffmpeg -pix_fmt: the same without conversion")
print("%-21s %-9s" % ("input", "decoded") + "".join("%17s" % titles[c] for c in columns) +
      "%14s %14s %14s" % ("sink/ffmpeg", "sink/bare", "sink/expanding") +
      ("%14s" % "sink/before" if baseline else ""))
for name, pix_fmt, best, _ in rows:
    line = "%-21s %-9s" % (name, pix_fmt)
    line += "".join("  %7.1f|%6.1f" % tuple(best[c]) for c in columns)
    line += "   %5.2f|%5.2f  %5.2f|%5.2f  %5.2f|%5.2f" % (best["sink"][0] / best["ffmpeg"][0],
                                                        best["sink"][1] / best["ffmpeg"][1],
                                                        best["sink"][0] / best["bare"][0],
                                                        best["sink"][1] / best["bare"][1],
                                                        best["sink"][0] / best["expanding"][0],
                                                        best["sink"][1] / best["expanding"][1])
    if baseline:
        line += "  %5.2f|%5.2f" % (best["sink"][0] / best["before"][0],
                                   best["sink"][1] / best["before"][1])
    print(line)
print()
print("Quality: PSNR in dB of the JPEGs decoded with djpeg against the source converted to")
print("full-range RGB, every %dth picture; ffmpeg -pix_fmt makes what the old sink made." % STEP)
print("%-21s %9s %9s %16s %14s" % ("input", "sink", "ffmpeg", "ffmpeg -pix_fmt", "sink-ffmpeg"))
for name, _, _, q in rows:
    print("%-21s %9.2f %9.2f %16.2f %+14.2f" % (name, q["sink"], q["ffmpeg"], q["unconverted"],
                                              q["sink"] - q["ffmpeg"]))
if hand_on_rows:
    print()
    print("Motion JPEG: the sink's cost per picture (CPU time, demuxing left out), encoded again")
    print("or handed on as sent")
    print("%-21s %14s %14s %10s" % ("input", "encoded again", "as sent", "ratio"))
    for name, (again, as_sent) in hand_on_rows:
        print("%-21s %11.3f ms %11.1f us %9.0fx" % (name, again * 1e3, as_sent * 1e6, again / as_sent))
PY
