# A thin layer over CMake and CTest: `make demo` and `make test` are the two
# commands of the README.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all configure build demo test check sanitize fuzz portable bench clean

all: build

configure:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program alone: the demo needs neither the tests nor GoogleTest.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnis
	sh scripts/demo.sh $(BUILD)/tarnis

# Every test: the suite, the suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, a bounded run of each fuzz target, and the
# portable files compiled for Windows.
test: sanitize fuzz check portable

# The portable files compiled for Windows: nothing of POSIX leaks into them.
portable: configure
	cmake --build $(BUILD) --target portable_check

check: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

sanitize:
	cmake -S . -B $(BUILD)-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DTARNIS_SANITIZE=ON
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)-asan --output-on-failure --no-tests=error -j $(JOBS)

FUZZ_SECONDS ?= 30
fuzz:
	sh scripts/fuzz.sh $(FUZZ_SECONDS)

# Timings against the peers; builds its own release binary. BENCH_FLAGS=--tiny
# for a run of seconds.
bench:
	sh bench/run.sh $(BENCH_FLAGS)

clean:
	rm -rf $(BUILD) $(BUILD)-asan build-fuzz
