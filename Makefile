# make run    set up the machine, build, and run the daemon in the foreground
# make test   set up the machine, build, and run every test: plain, under AddressSanitizer with
#             UndefinedBehaviorSanitizer, and under ThreadSanitizer
# make check  the plain build's tests only (quick)
# make bench  build the benchmarks and run them
# make fuzz   build the protocol fuzzer with clang and run it for FUZZ_SECONDS (default 60)
# make install  build, then install into PREFIX (default /usr/local): programs, library, units
# make soak-mirror  the randomized three-device mirror run, longer (SOAK_ROUNDS, SOAK_SEED)

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
SOAK_ROUNDS ?= 200
SOAK_SEED ?= $(shell date +%s)

.PHONY: setup build run test check test-asan test-tsan fuzz bench clean install soak-mirror

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

install: build
	cmake --install build --prefix $(PREFIX)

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

# New inputs found go to build-fuzz/corpus; fuzz/corpus holds the seeds and stays as it is.
# AddressSanitizer only: clang 14 cannot emit UndefinedBehaviorSanitizer's checks in coroutines.
fuzz: setup
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVSYNC_FUZZ=ON \
	  -DNORVSYNC_BENCH=OFF -DSANITIZE=address >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_protocol
	mkdir -p build-fuzz/corpus
	./build-fuzz/fuzz_protocol -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build-fuzz/corpus fuzz/corpus

test: check test-asan test-tsan fuzz

soak-mirror: build
	NORV_MIRROR_RANDOM_SEED=$(SOAK_SEED) NORV_MIRROR_RANDOM_ROUNDS=$(SOAK_ROUNDS) \
	  ./build/NorvSyncTests --gtest_filter='MirrorRandom.*'

bench: build
	for b in build/bench_*; do $$b; done

clean:
	rm -rf build build-asan build-tsan build-fuzz
