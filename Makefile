# A thin wrapper around CMake. `make demo` and `make test` are the two
# commands that set everything up on a fresh Debian machine.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build deps configure test demo clean asan fuzz fuzz-replay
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

clean:
	rm -rf $(BUILD) build-asan build-fuzz
