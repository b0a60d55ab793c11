#!/usr/bin/env bash
# Walks the host program through a session with the driver and three kinds
# of camera, all on this machine:
# - an IP camera: the ffmpeg command sending H.264 over UDP to 127.0.0.1,
#   added twice, once as single pictures and once as groups of pictures;
# - a local camera: a virtual camera of the capture layer, described in a
#   small JSON file, found by detection;
# - a video extender: the device simulator on 127.0.0.1, which takes the
#   driver's description and requests and streams two cameras to it.
# It lists the local cameras, detects, initialises, records a few seconds
# with the live view on (a web page of every channel on 127.0.0.1) and shows
# what was written and what the extender device received.
#
#   tools/demo.sh BUILD_DIR
#
# DEMO_SECONDS (default 5) sets the length of the recording, DEMO_LIVE_PORT
# (default 8080, or a free port when that one is taken) the live view's port:
# DEMO_SECONDS=60 make demo leaves time to watch it in a browser.
#
# Everything goes into BUILD_DIR/demo, made afresh at every run. Every
# stream and document goes to 127.0.0.1 only; nothing is sent anywhere else.
set -euo pipefail

build_dir=${1:-build}
vacq="$build_dir/bin/vacq"
if [ ! -x "$vacq" ]; then
  echo "demo: $vacq not found; build first (make build)" >&2
  exit 1
fi
bin_dir=$(cd "$(dirname "$vacq")" && pwd)
vacq="$bin_dir/vacq"
simulator="$bin_dir/vacq-extender-sim"
if [ ! -x "$simulator" ]; then
  echo "demo: $simulator not found; build first (make build)" >&2
  exit 1
fi
demo_dir="$build_dir/demo"
rm -rf "$demo_dir"
mkdir -p "$demo_dir"
cd "$demo_dir"

step() {
  echo
  echo "==> vacq $*"
  "$vacq" "$@"
}

# Free UDP ports on 127.0.0.1: one per stream the IP camera sends, the
# extender device's description and command ports, and two consecutive ones
# for the extender's streams.
read -r picture_port motion_port description_port command_port extender_port < <(/usr/bin/python3 - <<'PY'
import socket
socks = []
def free():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    socks.append(s)
    return s.getsockname()[1]
ports = [free() for _ in range(4)]
for _ in range(100):
    first = free()
    try:
        t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        t.bind(("127.0.0.1", first + 1))
        socks.append(t)
        break
    except OSError:
        continue
print(*ports, first)
PY
)
# The live view's TCP port on 127.0.0.1.
live_port=$(/usr/bin/python3 - "${DEMO_LIVE_PORT:-8080}" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
)
seconds=${DEMO_SECONDS:-5}

# The built-in camera: a moving test picture, 640x360 at 25 frames a second,
# a key frame every 25 frames, sent to both ports until the demo ends.
camera_pids=()
simulator_pid=
stop_peers() {
  [ ${#camera_pids[@]} -eq 0 ] || kill "${camera_pids[@]}" 2>/dev/null || true
  [ -z "$simulator_pid" ] || kill "$simulator_pid" 2>/dev/null || true
}
trap stop_peers EXIT
for port in "$picture_port" "$motion_port"; do
  ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc2=size=640x360:rate=25 \
    -c:v libx264 -preset veryfast -tune zerolatency -threads 1 -g 25 -keyint_min 25 \
    -sc_threshold 0 -pix_fmt yuv420p -f mpegts "udp://127.0.0.1:$port?pkt_size=1316" &
  camera_pids+=($!)
done
echo "camera: H.264 in MPEG-TS over UDP to 127.0.0.1:$picture_port and 127.0.0.1:$motion_port"

# The video extender device: it answers on 127.0.0.1 and streams two cameras
# to the extender's first two stream ports.
"$simulator" --description-port "$description_port" --command-port "$command_port" \
  --stream "$extender_port" --stream "$((extender_port + 1))" > extender-device.log 2>&1 &
simulator_pid=$!
echo "extender device: 127.0.0.1, description port $description_port, command port $command_port," \
  "streams to ports $extender_port and $((extender_port + 1))"

# The local camera: a virtual camera that offers three formats.
cat > local-cameras.json <<'JSON'
{"cameras": [
  {"friendlyName": "Desk Camera", "devicePath": "usb#vid_1234&pid_0001#demo",
   "current": {"subtype": "YUY2", "width": 640, "height": 480, "fps": 30},
   "capabilities": [{"subtype": "YUY2", "width": 640, "height": 480, "fps": 30},
                    {"subtype": "RGB24", "width": 320, "height": 240, "fps": 15},
                    {"subtype": "MJPG", "width": 1280, "height": 720, "fps": 30}]}
]}
JSON
export VACQ_VIRTUAL_CAMERAS="$PWD/local-cameras.json"
echo "local camera: the virtual camera of local-cameras.json (VACQ_VIRTUAL_CAMERAS)"

step new cameras.xml
step add-ipcamera cameras.xml "udp://127.0.0.1:$picture_port" --name "Pictures"
step add-ipcamera cameras.xml "udp://127.0.0.1:$motion_port" --name "Groups" --motion --gop-size 25
step add-extender cameras.xml 127.0.0.1 --name "Extender" --streams 2 \
  --description-port "$description_port" --command-port "$command_port" --first-stream-port "$extender_port"
step cameras
step detect cameras.xml
step init cameras.xml
# record exits 3 when a channel delivered nothing: the demo goes on to show
# what there is, and says so at the end.
record_status=0
echo
echo "==> watch the cameras live while they record: open http://127.0.0.1:$live_port/ in a browser"
echo "    (the next $seconds s; DEMO_SECONDS=60 make demo records longer)"
step record cameras.xml --seconds "$seconds" --out recording --report --live "127.0.0.1:$live_port" || record_status=$?
step export recording

echo
echo "==> files in $demo_dir"
# awk reads to the end, so that sort never writes into a closed pipe
# (SIGPIPE would fail the demo under pipefail).
find . -type f -printf '%10s  %p\n' | sort -k2 | awk 'NR <= 40'
echo "   ... $(find . -type f | wc -l) files in all"
for index in recording/*/index.csv; do
  [ -e "$index" ] || continue
  rows=$(($(wc -l < "$index") - 1))
  echo
  echo "==> $index: $rows rows"
  head -n 6 "$index"
done
echo
echo "==> recording/vacq-trace.log (last lines)"
tail -n 5 recording/vacq-trace.log

kill "$simulator_pid" 2>/dev/null || true
wait "$simulator_pid" 2>/dev/null || true
simulator_pid=
echo
echo "==> what the extender device received (extender-device.log, first and last lines)"
head -n 8 extender-device.log
echo "   ..."
tail -n 1 extender-device.log
echo
echo "==> the report: $PWD/recording/report.html (open it in a browser)"
echo "==> the videos: $PWD/recording/export/*.mkv (any player)"
echo "==> to watch the demo live: DEMO_SECONDS=60 make demo, and open http://127.0.0.1:$live_port/"
echo "    while it records (or 'vacq live CONFIG' for any configuration, until Ctrl-C)"
if [ "$record_status" -ne 0 ]; then
  echo "demo: record exited with status $record_status (see 'vacq record --help')" >&2
  exit "$record_status"
fi
