# A thin wrapper around CMake. `make demo` and `make test` are the two
# commands that set everything up on a fresh Debian machine.
BUILD ?= build
CMAKE_FLAGS ?=
# No "Entering directory" lines, neither from this make's own recursion nor
# from the make that `cmake --build` runs (it inherits MAKEFLAGS).
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build deps configure test demo clean asan fuzz fuzz-replay bench install uninstall package python windows windows-test web
FUZZ_SECONDS ?= 60

all: build

# Packages that only the tests need (scripts/gang.sh's test runs GNU
# parallel and jq, tests/validate_json.py checks the run records against their
# JSON Schemas, kv_station's tests drive Chromium and a PostgreSQL server);
# a target-specific value, so that `make test` and `make asan` install them
# with the build dependencies in one go and `make` does not.
TEST_PKGS = parallel python3-jsonschema jq python3-pytest python3-setuptools python3-pip python3-wheel pkg-config \
            chromium chromium-driver python3-selenium postgresql python3-psycopg2 python3-cryptography \
            python3-pykcs11 softhsm2 opensc openssl gcc $(WEB_PKGS)
# What the Python package's install into a virtual environment needs
# (README.md, "The Python package"): every build installs it, so that the
# recipe works as written on a fresh machine.
PYTHON_PKGS = python3-venv python3-setuptools python3-wheel
DEPS_PKGS = $(PYTHON_PKGS)
test: DEPS_PKGS = $(PYTHON_PKGS) $(TEST_PKGS)

deps:
	@KV_EXTRA_PKGS="$(DEPS_PKGS)" scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DKV_WEB_DIR=$(abspath $(WEB_BUILD))/web $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# ctest's summary only names the skipped tests; the lines after it say why,
# from the test log: the message of GTEST_SKIP(), or else the last line the
# test printed. The status stays ctest's own.
test: build web
	@cd $(BUILD) && { ctest --output-on-failure -j $(JOBS) -O Testing/Temporary/make-test.log; status=$$?; \
	  awk '$(SKIP_REASONS_AWK)' Testing/Temporary/make-test.log Testing/Temporary/LastTest.log 2>/dev/null || true; \
	  exit $$status; }

# First file: ctest's output ("  12 - Name (Skipped)"); second: the test log,
# one block per test from "N/M Test: Name" to "<end of output>".
SKIP_REASONS_AWK = \
  FNR == NR { if (sub(/^[ \t]*[0-9]+ - /, "") && sub(/ \(Skipped\)$$/, "")) skipped[$$0] = 1; next }; \
  /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $$0; why = ""; last = ""; gtest = grab = out = 0; next }; \
  /^Output:$$/ { out = 1; getline; next }; \
  out && /^<end of output>$$/ { \
    out = 0; if (!(name in skipped)) next; \
    if (!shown++) print "Why they did not run:"; \
    if (!gtest && why == "") why = last; \
    printf "\t%s: %s\n", name, (why == "" ? "no reason given" : why); next }; \
  out && grab && /^\[  SKIPPED \]/ { grab = 0; next }; \
  out && grab { if ($$0 != "") why = why (why == "" ? "" : " ") $$0; next }; \
  out && /:[0-9]+: Skipped$$/ { gtest = grab = 1; next }; \
  out && $$0 != "" { last = $$0 }

# The demo needs only the two programs and the emulator: building the test
# suite as well would cost minutes that the demo never uses (`make test`
# builds everything).
DEMO_TARGETS = kv_flashprogram kv_flashread kv_modsim

demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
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

# The browser build (docs/WEB.md): the same layers compiled to WebAssembly
# by Debian's Emscripten, with the page and its script, in $(WEB_BUILD)/web,
# a folder any static web server can serve. Emscripten's tools need
# Debian's acorn, which a Node.js from elsewhere does not look for by
# itself (NODE_PATH).
WEB_BUILD ?= build-web
WEB_PKGS = emscripten
WEB_ENV = NODE_PATH=/usr/share/nodejs$${NODE_PATH:+:$$NODE_PATH}

web:
	@KV_EXTRA_PKGS="$(WEB_PKGS)" scripts/deps.sh
	@$(WEB_ENV) emcmake cmake -S . -B $(WEB_BUILD) -DKV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
	@$(WEB_ENV) cmake --build $(WEB_BUILD) -j $(JOBS)

# Measures a run against the limit of its line; writes bench/RESULTS.md.
BENCH_PKGS = libbenchmark-dev valgrind strace
BENCH_BUILD ?= build-bench

bench:
	@KV_EXTRA_PKGS="$(BENCH_PKGS)" scripts/deps.sh
	@cmake -S . -B $(BENCH_BUILD) -DKV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target kv_bench_all
	@bench/run.sh $(BENCH_BUILD)

# The shared library alone, and the Python package's generated version:
# what `pip install ./python` and the package need from a build.
python: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kvflash_shared

# ---- install, uninstall, package ----
PREFIX ?= /usr/local
DESTDIR ?=

# The programs and their manual pages under $(PREFIX)/bin and
# $(PREFIX)/share/man/man1, libkvflash with kvflash.h and kvflash.pc under
# $(PREFIX)/lib and $(PREFIX)/include, and the Python package kvflash where
# Debian's python3 finds it (docs/LIBRARY.md), through CMake's install
# rules; DESTDIR stages. Stripped, as in the Debian packages.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# Removes what the last `make install` put down, as listed in its manifest
# (give the same DESTDIR as to that install). CMake writes the manifest
# without DESTDIR and without a newline after its last line. Files that are
# no longer there are named as such; a file that cannot be removed fails it.
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "uninstall: $(BUILD)/install_manifest.txt not found: nothing was installed from $(BUILD)" >&2; exit 1; }
	@status=0; while IFS= read -r f || [ -n "$$f" ]; do \
	  [ -n "$$f" ] || continue; p="$(DESTDIR)$$f"; \
	  if [ ! -e "$$p" ] && [ ! -L "$$p" ]; then echo "-- Already gone: $$p"; \
	  elif rm -f -- "$$p"; then echo "-- Removed: $$p"; \
	  else status=1; fi; \
	done < $(BUILD)/install_manifest.txt; exit $$status

# The Debian packages, $(PACKAGE_BUILD)/kv-flashprogram_<version>_<arch>.deb
# and libkvflash0, libkvflash-dev and python3-kvflash beside it: a release
# build of its own, configured with the prefix /usr so that the library
# lands in Debian's multiarch folder (cmake/package.cmake).
# scripts/package-check.sh builds them this way and checks them (lintian
# included).
PACKAGE_BUILD ?= build-package
# dpkg-dev: dpkg-shlibdeps (the dependencies) and dpkg-buildflags; file:
# CPack tells the programs and libraries by it.
package: DEPS_PKGS = $(PYTHON_PKGS) dpkg-dev file
# Debian's hardening flags, as a package built by debhelper gets them
# (fortified functions, stack protector, read-only relocations bound now).
DEB_BUILDFLAGS = $(shell command -v dpkg-buildflags >/dev/null && \
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $(1))

package: deps
	@cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_CXX_FLAGS="$(call DEB_BUILDFLAGS,CPPFLAGS) $(call DEB_BUILDFLAGS,CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(call DEB_BUILDFLAGS,LDFLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(call DEB_BUILDFLAGS,LDFLAGS)" \
	  -DKV_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	@cd $(PACKAGE_BUILD) && cpack -G DEB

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

# Both tools inside a QEMU guest against two real Linux serial drivers
# (8250 on a 16550, ftdi_sio on an FTDI USB adapter), each joined to a
# kv_modsim --uart; installs what it needs as root. See docs/REALDRIVERS.md.
.PHONY: realdrivers
realdrivers:
	@scripts/realdrivers.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-bench build-package build-static $(WIN_BUILD) $(WEB_BUILD)
