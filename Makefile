# Thin driver over CMake. `make` builds, `make test` runs every test, `make demo` serves the
# sample database and drives it, `make bench` runs the benchmarks, `make install` installs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
WINDOWS_BUILD ?= build-windows
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=

FUZZ_SECONDS ?= 60

# make install PREFIX=/usr DESTDIR=/tmp/stage: the programs in PREFIX/bin, the guides in
# PREFIX/share/doc/morvadbf, the systemd user unit in PREFIX/lib/systemd/user.
PREFIX  ?= /usr/local
DESTDIR ?=

.PHONY: all deps configure test test-asan demo bench fuzz valgrind reliability clean format install \
	windows test-windows

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@scripts/deps

configure: $(BUILD)/CMakeCache.txt

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

test: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DMORVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure --timeout 600

# The Windows build: MinGW-w64, statically linked, into build-windows/ (bin/morvadbf.exe).
windows:
	@scripts/deps windows
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
		-DMORVA_LINUX_BUILD=$(abspath $(BUILD)) $(CMAKE_FLAGS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# Its tests under Wine, with the Linux programs the shared-folder test runs beside it. Where
# Wine cannot run, they are reported as skipped.
test-windows: windows
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target morvadbf morvadde morvautil
	scripts/test-windows $(WINDOWS_BUILD) $(JOBS)

# Builds only the programs the demo runs, quietly (the log is shown if the build fails).
demo: deps configure
	@echo "Building morvadbf, morvadde and morvautil (log: $(BUILD)/demo-build.log)..."
	@cmake --build $(BUILD) -j $(JOBS) --target morvadbf morvadde morvautil build_sample \
		> $(BUILD)/demo-build.log 2>&1 || { cat $(BUILD)/demo-build.log; exit 1; }
	@scripts/demo $(BUILD)

# Benchmarks build optimised in a folder of their own; the table lands in $(BUILD)/bench.
bench: deps
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD)/release -j $(JOBS)
	@BENCH_OUT=$(BUILD)/bench scripts/bench $(BUILD)/release

# Every libFuzzer target for FUZZ_SECONDS each, in a clang build of its own (build-fuzz).
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/fuzz

# The long kill loop: the server SIGKILLed 600 times during streams of appends and replacements,
# MORVA_SYNC alternating full and off, the files checked after every kill without a reindex.
reliability: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target reliability_tests morvadbf morvautil
	$(BUILD)/bin/reliability_tests --gtest_also_run_disabled_tests --gtest_filter='CrashSafety.*'

# Every test case under valgrind's memcheck, each in a process of its own.
valgrind: deps
	scripts/valgrind-tests

install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WINDOWS_BUILD)

format:
	find platform server commands engine client tools install tests bench -name '*.cpp' -o -name '*.h' | xargs -r clang-format -i
