# The two commands of the README. Both install what is missing first.
.PHONY: run test build build-asan bench setup clean

JOBS ?= $(shell nproc)
RUN_ARGS ?=

setup:
	@./tools/setup

build: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

build-asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

run: build
	./build/default/sim/main/wren-sim $(RUN_ARGS)

test: build build-asan
	ctest --preset default
	ctest --preset asan

bench: build
	./build/default/bench/wren-bench

clean:
	rm -rf build
