# The two commands of the project: `make demo` and `make test`.
# Both install the Debian packages that are missing (as root, with apt-get),
# configure, build and run.

BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
BUILD_BENCH ?= build-bench
BUILD_FUZZ ?= build-fuzz
BUILD_PACKAGE ?= build-package
# Seconds each fuzz target runs: briefly in make test, longer in make fuzz.
FUZZ_SECONDS ?= 20
FUZZ_LONG_SECONDS ?= 600
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=

BUILD_PACKAGES := cmake ninja-build g++ pkg-config make \
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev \
  libjpeg62-turbo-dev libpugixml-dev libmicrohttpd-dev nlohmann-json3-dev linux-libc-dev libgtest-dev libgmock-dev libbenchmark-dev binutils \
  dpkg-dev file
PEER_PACKAGES := ffmpeg chromium libjpeg-turbo-progs python3 python3-gi gir1.2-gst-rtsp-server-1.0 gir1.2-gst-plugins-base-1.0 \
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly \
  gstreamer1.0-plugins-bad gstreamer1.0-libav vlc-bin vlc-plugin-base
# libFuzzer comes with clang.
FUZZ_PACKAGES := clang libclang-rt-dev llvm
PACKAGES := $(BUILD_PACKAGES) $(PEER_PACKAGES) $(FUZZ_PACKAGES)

.PHONY: all deps build build-asan build-tsan build-fuzz test test-normal test-asan test-tsan test-fuzz fuzz field demo bench package clean

all: build

deps:
	@tools/install-deps.sh $(PACKAGES)

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVACQ_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)

build-tsan: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVACQ_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target tsan_tests

# The fuzz targets: clang with libFuzzer, AddressSanitizer and UBSan, every
# library instrumented for coverage.
build-fuzz: deps
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVACQ_SANITIZE=ON -DVACQ_FUZZ=ON \
	  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link $(CMAKE_FLAGS)
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets

# The suite on a normal build and on an AddressSanitizer + UBSan build; the
# socket and thread tests also under ThreadSanitizer; each fuzz target for
# FUZZ_SECONDS.
test: test-normal test-asan test-tsan test-fuzz
	@echo "make test: all builds passed"

test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test-tsan: build-tsan
	cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L tsan

test-fuzz: build-fuzz
	cd $(BUILD_FUZZ) && VACQ_FUZZ_SECONDS=$(FUZZ_SECONDS) ASAN_OPTIONS=detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -L fuzz

# Each fuzz target for FUZZ_LONG_SECONDS. A failing input is kept in
# $(BUILD_FUZZ)/tests/fuzz/<target>/artifacts: add it to tests/fuzz/corpus/<target>.
fuzz: build-fuzz
	cd $(BUILD_FUZZ) && VACQ_FUZZ_SECONDS=$(FUZZ_LONG_SECONDS) ASAN_OPTIONS=detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -L fuzz

# The whole stream matrix (encoders x transports x events, about 6 minutes):
# one line per cell, then the verdict of every row.
field: build
	$(BUILD)/tests/e2e/stream_matrix_tests --gtest_color=no | tee $(BUILD)/field.log | grep -E '^matrix|OK \]|FAILED \]'
	@! grep -q 'FAILED \]' $(BUILD)/field.log

demo: build
	tools/demo.sh $(BUILD)

bench: deps
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVACQ_BUILD_TESTS=OFF -DVACQ_BUILD_BENCH=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	bench/run.sh $(BUILD_BENCH)

# A Debian package of the driver, its header, vacq, the pkg-config file and
# the CMake package (what cmake --install puts under the prefix), with its
# runtime dependencies declared: $(BUILD_PACKAGE)/video-acquisition_*.deb.
package: deps
	cmake -S . -B $(BUILD_PACKAGE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVACQ_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_PACKAGE) -j $(JOBS)
	cd $(BUILD_PACKAGE) && cpack
	dpkg-deb --info $(BUILD_PACKAGE)/video-acquisition_*.deb

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_BENCH) $(BUILD_FUZZ) $(BUILD_PACKAGE)
