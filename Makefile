# A thin layer over CMake and CTest: `make demo` and `make test` are the two
# commands of the README.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

WINDOWS_BUILD ?= build-windows
WINDOWS_CXX := x86_64-w64-mingw32-g++-posix

.PHONY: all configure build demo test check sanitize fuzz portable plain-posix \
	release bench clean \
	windows windows-configure windows-test windows-package install package

all: build

configure:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program alone: the demo needs neither the tests nor GoogleTest.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnis
	sh scripts/demo.sh $(BUILD)/tarnis

# The program, its manual page and its documentation under PREFIX/bin,
# PREFIX/share/man and PREFIX/share/doc/tarnis; DESTDIR stages them elsewhere.
# A build that is already configured is installed as it was configured.
PREFIX ?= /usr/local
install:
	@test -f $(BUILD)/CMakeCache.txt || $(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnis
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# $(BUILD)/tarnis_VERSION_ARCH.deb, for /usr; needs dpkg and dpkg-dev.
package:
	@test -f $(BUILD)/CMakeCache.txt || $(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnis tarnis_debian_files
	cpack -G DEB --config $(BUILD)/CPackConfig.cmake -B $(BUILD)

# Every test: the suite, the suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, a bounded run of each fuzz target, the suite
# of the plain POSIX build and of the Release build, and the portable files
# compiled for Windows, then the Windows suite under wine.
test: sanitize fuzz check plain-posix release portable windows-test

# The POSIX edition built with plain POSIX calls only, as on a system
# without Linux's own (TARNIS_PORTABLE_POSIX), and the suite run on it.
plain-posix:
	cmake -S . -B $(BUILD)-plain $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARNIS_PORTABLE_POSIX=ON
	cmake --build $(BUILD)-plain -j $(JOBS)
	ctest --test-dir $(BUILD)-plain --output-on-failure --no-tests=error -j $(JOBS) \
	  -E '^(Install|Package)[.]' -O $(BUILD)-plain/Testing/ctest.out; \
	  status=$$?; sh scripts/skipped.sh $(BUILD)-plain; exit $$status

# The build a packager is most likely to choose besides ours (-O3), and the
# suite run on it: the optimiser there takes liberties that -O2 does not.
release:
	cmake -S . -B $(BUILD)-release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)-release -j $(JOBS)
	ctest --test-dir $(BUILD)-release --output-on-failure --no-tests=error -j $(JOBS) \
	  -E '^(Install|Package)[.]'

# The portable files compiled for Windows: nothing of POSIX leaks into them.
portable: configure
	cmake --build $(BUILD) --target portable_check

# Each test that skips says why after the run: ctest itself shows only the
# output of those that fail.
check: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS) \
	  -O $(BUILD)/Testing/ctest.out; status=$$?; sh scripts/skipped.sh $(BUILD); \
	  exit $$status

sanitize:
	cmake -S . -B $(BUILD)-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DTARNIS_SANITIZE=ON
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)-asan --output-on-failure --no-tests=error -j $(JOBS) \
	  -O $(BUILD)-asan/Testing/ctest.out; status=$$?; sh scripts/skipped.sh $(BUILD)-asan; \
	  exit $$status

FUZZ_SECONDS ?= 30
fuzz:
	sh scripts/fuzz.sh $(FUZZ_SECONDS)

# Timings against the peers; builds its own release binary. BENCH_FLAGS=--tiny
# for a run of seconds.
bench:
	sh bench/run.sh $(BENCH_FLAGS)

# The Windows edition, cross-built with MinGW-w64: build-windows/tarnis.exe.
windows-configure:
	@command -v $(WINDOWS_CXX) >/dev/null 2>&1 || \
	  { echo "make windows needs $(WINDOWS_CXX) (package g++-mingw-w64-x86-64-posix)"; exit 1; }
	cmake -S . -B $(WINDOWS_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake

windows: windows-configure
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target tarnis

# Builds and runs the Windows suite under wine, then checks the package;
# skips with a message where wine or the cross compiler is missing.
windows-test:
	sh scripts/windows-test.sh $(WINDOWS_BUILD)

# build-windows/tarnis-VERSION-win64.zip: the program, README, LICENSE and
# the usage text.
windows-package: windows
	cd $(WINDOWS_BUILD) && cpack -G ZIP

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-plain $(BUILD)-release build-fuzz \
	  $(WINDOWS_BUILD)
