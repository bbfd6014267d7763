# make run    set up the machine, build, and run the daemon in the foreground
# make test   set up the machine, build, and run every test: plain, under AddressSanitizer with
#             UndefinedBehaviorSanitizer, and under ThreadSanitizer
# make check  the plain build's tests only (quick)
# make bench  build the benchmarks and run them

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build run test check test-asan test-tsan bench clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

run: build
	./build/NorvSync

check: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test-tsan: setup
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS)

test: check test-asan test-tsan

bench: build
	for b in build/bench_*; do $$b; done

clean:
	rm -rf build build-asan build-tsan
