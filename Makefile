# make run: install what is missing, build, run the host driver.
# make test: install, build, run every test, then again under sanitizers.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
BUILD ?= build
# The plain tree keeps -O2 and line tables only (-g1): full debug info is about 40% of the
# compile. The sanitizer trees build at -O1 with asserts on and no debug info (the reports
# name the functions); -O1 runs the instrumented tests several times faster than -O0.
# For a sanitizer tree to debug in, configure one with -DCMAKE_CXX_FLAGS_DEBUG=-g. The test code
# itself compiles at -Og in every tree (cmake/qvadd.cmake).
PLAIN_CONFIG = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
SAN_CONFIG = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DCMAKE_C_FLAGS_DEBUG=-O1 -DQVADD_BENCH=OFF

.PHONY: run test format-check tidy deps build build-driver build-asan build-tsan test-main test-asan test-tsan bench clean robustness robustness-long

deps:
	@bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(PLAIN_CONFIG)
	cmake --build $(BUILD) -j $(JOBS)

# What make run needs: the driver and the engine it loads, without the tests.
build-driver: deps
	cmake -S . -B $(BUILD) $(PLAIN_CONFIG)
	cmake --build $(BUILD) -j $(JOBS) --target qvdrive qvadd

# The bundled data through the driver; tables and plots land in $(BUILD)/run.
run: build-driver
	@bash tools/driver/run-demo.sh $(BUILD) $(BUILD)/run

test-main: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan $(SAN_CONFIG) -DQVADD_SANITIZE=address
	cmake --build build-asan -j $(JOBS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

build-tsan: deps
	cmake -S . -B build-tsan $(SAN_CONFIG) -DQVADD_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target qvadd_tests_threads

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L threads

# The robustness programs alone (they also run in test-main and test-asan, at scale 1).
ROBUST_SCALE ?= 50
robustness: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L robustness

# A long run: QVADD_ROBUST_SCALE times the cases, plain and under the sanitizers.
robustness-long: build build-asan
	cd $(BUILD) && QVADD_ROBUST_SCALE=$(ROBUST_SCALE) ctest --output-on-failure -j $(JOBS) \
	  -L robustness --timeout 0
	cd build-asan && QVADD_ROBUST_SCALE=$$(( $(ROBUST_SCALE) / 5 + 1 )) ASAN_OPTIONS=detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -L robustness --timeout 0

format-check: deps
	bash tools/format-check.sh

# clang-tidy's bugprone checks and naming rule (.clang-tidy) over every engine source, against
# the plain tree's compile commands: about 3 CPU-minutes, spread over $(JOBS) processes.
tidy: deps
	cmake -S . -B $(BUILD) $(PLAIN_CONFIG) > /dev/null
	JOBS=$(JOBS) bash tools/tidy.sh $(BUILD)

test: format-check tidy test-main test-asan test-tsan

bench: build
	@for b in $(BUILD)/bench/*/bench_*; do [ -x "$$b" ] && "$$b" --benchmark_min_time=0.2; done

clean:
	rm -rf build build-asan build-tsan
