# Convenience entry points; the build itself is CMake + Ninja in build/.
.PHONY: all test test-sanitize test-tsan sys package fuzz fuzz-coverage fuzz-ci bench bench-figures soak clean
all:
	./scripts/setup

# A test that cannot run here (no QEMU, no 32-bit toolchain) is skipped; its
# reason is printed after the summary.
test: all
	@status=0; ctest --test-dir build --output-on-failure -j $$(nproc) || status=$$?; \
	grep -h '^SKIP:' build/Testing/Temporary/LastTest.log 2>/dev/null || true; \
	exit $$status

# rilvex.sys for x64 and x86, built by the mingw-w64 cross compilers against
# their kit headers (sys/): build/sys/amd64/rilvex.sys, build/sys/x86/rilvex.sys.
sys: all
	cmake --build build --target sys

# The driver package: the INF and each architecture's image in
# build/package/x86/ and build/package/amd64/, unsigned.
package: all
	cmake --build build --target package

# The suite again, built by clang with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-sanitize/ (cmake/Sanitize.cmake).
test-sanitize:
	CXX=clang++-14 RILVEX_SANITIZE=1 RILVEX_BUILD_DIR=build-sanitize ./scripts/setup
	ctest --test-dir build-sanitize --output-on-failure -j $$(nproc)

# The race scenarios under ThreadSanitizer, built by clang in build-tsan/
# (cmake/Tsan.cmake): each virtual processor is a thread of its own to the
# sanitizer, ordered only by the spin locks. Only the race tests are built.
test-tsan: all
	@test -f build-tsan/build.ninja || CXX=clang++-14 cmake -S . -B build-tsan -G Ninja -DRILVEX_TSAN=ON >&2
	cmake --build build-tsan --target race_tests
	ctest --test-dir build-tsan/tests/race --output-on-failure -j $$(nproc)

# Each fuzz target with libFuzzer for FUZZ_SECONDS (default 60), built by
# clang with the sanitizers in build-fuzz/ (tests/fuzz/run).
FUZZ_SECONDS ?= 60
fuzz:
	CXX=clang++-14 RILVEX_FUZZ=1 RILVEX_BUILD_DIR=build-fuzz ./scripts/setup
	FUZZ_SECONDS=$(FUZZ_SECONDS) RILVEX_BUILD_DIR=build-fuzz ./tests/fuzz/run

# The driver's branches, regions, functions and lines that each saved fuzz
# corpus reaches, and all of them together: the replays built by clang with
# source-based coverage in build-coverage/, read by llvm-cov (tests/fuzz/coverage).
COVERAGE_FLAGS = -fprofile-instr-generate -fcoverage-mapping
fuzz-coverage: all
	@test -f build-coverage/build.ninja || CXX=clang++-14 cmake -S . -B build-coverage -G Ninja \
	  -DCMAKE_CXX_FLAGS="$(COVERAGE_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(COVERAGE_FLAGS)" >&2
	cmake --build build-coverage --target $$(sed 's/.*/fuzz_&_replay/' build-coverage/tests/fuzz/targets.txt) >&2
	RILVEX_BUILD_DIR=build-coverage ./tests/fuzz/coverage

# What CI runs of the fuzzers: the stream targets from their corpora for a
# fixed number of executions each (FUZZ_RUNS), a finding failing the build.
FUZZ_RUNS ?= 1000
fuzz-ci:
	CXX=clang++-14 RILVEX_FUZZ=1 RILVEX_BUILD_DIR=build-fuzz ./scripts/setup
	FUZZ_RUNS=$(FUZZ_RUNS) RILVEX_BUILD_DIR=build-fuzz ./tests/fuzz/ci stream stream_mp

# The Google Benchmark suite, then the figures a user meets (bench/figures.sh:
# the tool's set-up overhead, a start, an hour's play, instructions per second).
bench: all
	./build/bench/rilvex_bench
	./bench/figures.sh

bench-figures: all
	./bench/figures.sh

# The long runs (bench/soak.cpp): 24 simulated hours of playback and capture
# with late deferred calls and mixer SETs, then 10,000 power cycles while
# a stream plays.
soak: all
	./build/bench/rilvex_soak soak
	./build/bench/rilvex_soak cycles

clean:
	rm -rf build build-sanitize build-tsan build-fuzz build-coverage
