# Convenience entry points; the build itself is CMake + Ninja in build/.
.PHONY: all test bench clean
all:
	./scripts/setup

test: all
	ctest --test-dir build --output-on-failure -j $$(nproc)

bench: all
	./build/bench/rilvex_bench

clean:
	rm -rf build
