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

# wren-sim in the background (log in build/wren-sim.log) and its shell here.
run: build
	@./tools/run $(RUN_ARGS)

test: build build-asan
	ctest --preset default
	ctest --preset asan

BENCHES = wren-bench wren-heap-bench wren-print-bench wren-event-loop-bench wren-boot-bench wren-link-bench wren-nvm-bench wren-key-store-bench

bench: build
	@for b in $(BENCHES); do echo "== $$b"; ./build/default/bench/$$b || exit 1; done
	@echo "== stack_factor"; python3 bench/stack_factor.py build/default

clean:
	rm -rf build
