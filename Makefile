# A thin wrapper around CMake. `make demo` and `make test` are the two
# commands that set everything up on a fresh Debian machine.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build deps configure test demo clean asan fuzz fuzz-replay bench install uninstall package windows windows-test
FUZZ_SECONDS ?= 60

all: build

deps:
	@scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS="-DKV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# libFuzzer targets (clang 14), FUZZ_SECONDS per target; fuzz-replay runs
# every seed and saved regression once.
fuzz:
	@scripts/fuzz.sh $(FUZZ_SECONDS)

fuzz-replay:
	@scripts/fuzz.sh --replay

# Measures a run against the limit of its line; writes bench/RESULTS.md.
BENCH_PKGS = libbenchmark-dev valgrind strace
BENCH_BUILD ?= build-bench

bench:
	@KV_EXTRA_PKGS="$(BENCH_PKGS)" scripts/deps.sh
	@cmake -S . -B $(BENCH_BUILD) -DKV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target kv_bench_all
	@bench/run.sh $(BENCH_BUILD)

# ---- install, uninstall, package ----
PREFIX ?= /usr/local
DESTDIR ?=

# kv_flashprogram, kv_modsim and their manual pages under $(PREFIX)/bin and
# $(PREFIX)/share/man/man1, through CMake's install rules; DESTDIR stages.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes what the last `make install` put down, as listed in its manifest
# (give the same DESTDIR as to that install). CMake writes the manifest
# without DESTDIR and without a newline after its last line.
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "uninstall: $(BUILD)/install_manifest.txt not found: nothing was installed from $(BUILD)" >&2; exit 1; }
	@while IFS= read -r f || [ -n "$$f" ]; do rm -f -- "$(DESTDIR)$$f" && echo "-- Removed: $(DESTDIR)$$f"; done < $(BUILD)/install_manifest.txt

# The Debian package, $(BUILD)/kv-flashprogram_0.5.0_<arch>.deb.
package: build
	@cd $(BUILD) && cpack -G DEB

# ---- Windows ----
# kv_flashprogram.exe and the portable tests, cross-built with Debian's
# MinGW-w64 toolchain (cmake/mingw-w64.cmake) into $(WIN_BUILD);
# windows-test runs the tests and whole runs against kv_modsim under Wine
# (scripts/windows.sh). See docs/WINDOWS.md.
WIN_BUILD ?= build-windows
WIN_PKGS = g++-mingw-w64-x86-64-posix googletest

windows:
	@KV_EXTRA_PKGS="$(WIN_PKGS)" scripts/deps.sh
	@cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS)

windows-test: build
	@scripts/windows.sh $(BUILD) $(WIN_BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-bench build-package $(WIN_BUILD)
