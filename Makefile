# Convenience entry points; the build itself is CMake + Ninja in build/.
.PHONY: all test test-sanitize bench clean
all:
	./scripts/setup

test: all
	ctest --test-dir build --output-on-failure -j $$(nproc)

# The suite again, built by clang with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-sanitize/ (cmake/Sanitize.cmake).
test-sanitize:
	CXX=clang++-14 RILVEX_SANITIZE=1 RILVEX_BUILD_DIR=build-sanitize ./scripts/setup
	ctest --test-dir build-sanitize --output-on-failure -j $$(nproc)

bench: all
	./build/bench/rilvex_bench

clean:
	rm -rf build build-sanitize
