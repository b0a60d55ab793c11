#!/usr/bin/env bash
# Walks the host program through a session with the driver: makes an example
# configuration, detects and initialises its hardware, records for three
# seconds and shows what was written.
#
#   tools/demo.sh BUILD_DIR
#
# Everything goes into BUILD_DIR/demo, made afresh at every run. The example
# camera is at 127.0.0.1; nothing is sent anywhere else.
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

step new example.xml --example
echo "(The example camera is expected at tcp://127.0.0.1:8554; without a stream there the"
echo " driver reports its system as not available and the recording stays empty.)"
step detect example.xml
step init example.xml
step record example.xml --seconds 3 --out recording

echo
echo "==> files in $demo_dir"
find . -type f -printf '%10s  %p\n' | sort -k2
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
