#!/usr/bin/env bash
# Walks the host program through a session with the driver: starts a camera
# of its own on this machine (the ffmpeg command sending H.264 over UDP to
# 127.0.0.1), adds it to a configuration twice, once as single pictures and
# once as groups of pictures, initialises it, records a few seconds and
# shows what was written.
#
#   tools/demo.sh BUILD_DIR
#
# Everything goes into BUILD_DIR/demo, made afresh at every run. The camera
# sends to 127.0.0.1 only; nothing is sent anywhere else.
set -euo pipefail

build_dir=${1:-build}
vacq="$build_dir/bin/vacq"
if [ ! -x "$vacq" ]; then
  echo "demo: $vacq not found; build first (make build)" >&2
  exit 1
fi
vacq=$(cd "$(dirname "$vacq")" && pwd)/vacq
demo_dir="$build_dir/demo"
rm -rf "$demo_dir"
mkdir -p "$demo_dir"
cd "$demo_dir"

step() {
  echo
  echo "==> vacq $*"
  "$vacq" "$@"
}

# Two free UDP ports on 127.0.0.1, one per stream the camera sends.
read -r picture_port motion_port < <(/usr/bin/python3 - <<'PY'
import socket
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
)

# The built-in camera: a moving test picture, 640x360 at 25 frames a second,
# a key frame every 25 frames, sent to both ports until the demo ends.
camera_pids=()
stop_camera() { [ ${#camera_pids[@]} -eq 0 ] || kill "${camera_pids[@]}" 2>/dev/null || true; }
trap stop_camera EXIT
for port in "$picture_port" "$motion_port"; do
  ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc2=size=640x360:rate=25 \
    -c:v libx264 -preset veryfast -tune zerolatency -threads 1 -g 25 -keyint_min 25 \
    -sc_threshold 0 -pix_fmt yuv420p -f mpegts "udp://127.0.0.1:$port?pkt_size=1316" &
  camera_pids+=($!)
done
echo "camera: H.264 in MPEG-TS over UDP to 127.0.0.1:$picture_port and 127.0.0.1:$motion_port"

step new cameras.xml
step add-ipcamera cameras.xml "udp://127.0.0.1:$picture_port" --name "Pictures"
step add-ipcamera cameras.xml "udp://127.0.0.1:$motion_port" --name "Groups" --motion --gop-size 25
step detect cameras.xml
step init cameras.xml
step record cameras.xml --seconds 5 --out recording

echo
echo "==> files in $demo_dir"
find . -type f -printf '%10s  %p\n' | sort -k2 | head -n 40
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
