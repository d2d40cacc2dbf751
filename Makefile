# Entry points: `make run` builds and serves the page; `make test` builds and runs every suite.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_GEN = -G Ninja

.PHONY: all deps web release test-build test run run-desktop fuzz bench clean

all: release

deps:
	@bash scripts/install-deps.sh
	@bash scripts/web-deps.sh

web: deps
	@bash scripts/web-build.sh

$(BUILD)/release/build.ninja:
	cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPINDLE_TESTS=OFF

release: web $(BUILD)/release/build.ninja
	cmake --build $(BUILD)/release -j $(JOBS)

$(BUILD)/test/build.ninja:
	cmake -S . -B $(BUILD)/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DLARKSPINDLE_SANITIZE=ON

test-build: web $(BUILD)/test/build.ninja
	cmake --build $(BUILD)/test -j $(JOBS)

# Unit suites run under ASan and UBSan; the web page's own tests run after them.
test: test-build
	cd $(BUILD)/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)
	@bash scripts/web-test.sh

run: release
	exec $(BUILD)/release/src/larkspindle serve

run-desktop: release
	exec $(BUILD)/release/desktop/larkspindle-desktop

$(BUILD)/fuzz/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DLARKSPINDLE_TESTS=OFF -DLARKSPINDLE_FUZZ=ON

# Builds every fuzzer and runs them all at once for FUZZ_SECONDS each (default 60).
fuzz: deps $(BUILD)/fuzz/build.ninja
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target fuzzers
	@BUILD=$(BUILD) bash scripts/fuzz.sh

$(BUILD)/bench/build.ninja:
	cmake -S . -B $(BUILD)/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DLARKSPINDLE_TESTS=ON -DLARKSPINDLE_BENCH=ON

bench: deps $(BUILD)/bench/build.ninja
	cmake --build $(BUILD)/bench -j $(JOBS)

clean:
	rm -rf $(BUILD)
