# Convenience entry points; the build itself is CMake + Ninja in build/.
.PHONY: all test bench clean
all:
	./scripts/setup

# A test that cannot run here (no QEMU, no 32-bit toolchain) is skipped; its
# reason is printed after the summary.
test: all
	@status=0; ctest --test-dir build --output-on-failure -j $$(nproc) || status=$$?; \
	grep -h '^SKIP:' build/Testing/Temporary/LastTest.log 2>/dev/null || true; \
	exit $$status

bench: all
	./build/bench/rilvex_bench

clean:
	rm -rf build
