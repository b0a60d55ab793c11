#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the example host
# against that installed copy, once through pkg-config and once through the
# CMake package, and runs both: each must record pictures of a virtual
# camera. Then checks that the installed vacq finds the installed driver.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d /tmp/vacq_install_XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

fail() { echo "install test: $*" >&2; exit 1; }
for tool in cc pkg-config cmake readelf; do
  command -v "$tool" > /dev/null || fail "$tool is missing (make deps installs it)"
done

cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }
for file in bin/vacq include/video_acquisition/driver.h; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
libdir=$(dirname "$(find "$prefix" -name libVideo.Acquisition.so | head -n 1)")
[ -f "$libdir/libVideo.Acquisition.so" ] || fail "the driver is not installed"
[ -f "$libdir/pkgconfig/video-acquisition.pc" ] || fail "the pkg-config file is not installed"
[ -f "$libdir/cmake/VideoAcquisition/VideoAcquisitionConfig.cmake" ] || fail "the CMake package is not installed"

# The build folder must not be needed any more: no run path points into it.
for binary in "$prefix/bin/vacq" "$libdir"/*.so; do
  if readelf -d "$binary" | grep -E 'RPATH|RUNPATH' | grep -q "$build_dir"; then
    fail "$binary looks for libraries in the build folder"
  fi
done

cat > "$work/cameras.json" <<'JSON'
{"cameras": [
  {"friendlyName": "Desk Camera", "devicePath": "usb#vid_1234&pid_0001#install-test",
   "current": {"subtype": "YUY2", "width": 320, "height": 240, "fps": 25},
   "capabilities": [{"subtype": "YUY2", "width": 320, "height": 240, "fps": 25}]}
]}
JSON
export VACQ_VIRTUAL_CAMERAS="$work/cameras.json"

run_example() {
  local program=$1 name=$2
  mkdir -p "$work/run-$name"
  (cd "$work/run-$name" && timeout 60 "$program") > "$work/$name.log" 2>&1 \
    || { cat "$work/$name.log"; fail "the example built through $name failed"; }
  grep -Eq '^received [1-9][0-9]* pictures' "$work/$name.log" || { cat "$work/$name.log"; fail "no pictures ($name)"; }
  echo "$name: $(grep '^received' "$work/$name.log")"
}

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
driver=$(pkg-config --variable=driver video-acquisition)
[ "$driver" = "$libdir/libVideo.Acquisition.so" ] || fail "pkg-config names the driver $driver"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/record_camera_pc" "$source_dir/examples/record_camera.c" \
  $(pkg-config --cflags --libs video-acquisition) -DVACQ_DRIVER_PATH="\"$driver\"" \
  || fail "the example does not build through pkg-config"
run_example "$work/record_camera_pc" pkg-config

# CMake package
cmake -S "$source_dir/examples" -B "$work/example-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" > "$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package(VideoAcquisition) failed"; }
cmake --build "$work/example-build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the example does not build through the CMake package"; }
run_example "$work/example-build/record_camera" cmake

# The installed vacq finds the installed driver without --driver.
mkdir -p "$work/vacq"
(cd "$work/vacq" && "$prefix/bin/vacq" new c.xml > /dev/null && timeout 60 "$prefix/bin/vacq" reset c.xml > reset.log 2>&1) \
  || { cat "$work/vacq/reset.log"; fail "the installed vacq does not run the installed driver"; }
grep -q "ResetHardware succeeded" "$work/vacq/reset.log" || fail "the installed vacq: $(cat "$work/vacq/reset.log")"
echo "install test: passed"
