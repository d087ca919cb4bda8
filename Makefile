# make run | make test | make build | make bench [BENCH=name] | make fuzz [FUZZ=name]
JOBS ?= $(shell nproc)
PRESET ?= debug-asan
BENCH ?=
FUZZ ?=
FUZZ_SECONDS ?= 60
# Paths under the checkout reach ccache relative to the build folder, so a checkout anywhere
# (CI's clean one, a second work tree) reuses what another one compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build release test unit e2e bench fuzz run clean

setup:
	@scripts/setup

build: setup
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

release: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: build
	@cd build/$(PRESET) && ctest -j $(JOBS) --output-on-failure --no-tests=error

unit: build
	@cd build/$(PRESET) && ctest -j $(JOBS) -L unit --output-on-failure

e2e: build
	@cd build/$(PRESET) && ctest -j $(JOBS) -L e2e --output-on-failure

bench: release
	@scripts/bench $(BENCH)

fuzz: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@scripts/fuzz $(FUZZ_SECONDS) $(FUZZ)

run: release
	@scripts/run

clean:
	rm -rf build
