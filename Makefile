# The two commands of the README. Both install what is missing first.
.PHONY: run test build build-asan build-m4 size bench setup clean fuzz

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

# The firmware compiled for the chip's Cortex-M4 (compile and archive), with
# its size report.
build-m4: setup
	@cmake --preset m4 >/dev/null
	@cmake --build --preset m4 -j $(JOBS)

size: build-m4
	@cmake --build --preset m4 --target size

# wren-sim in the background (log in build/wren-sim.log) and its shell here.
run: build
	@./tools/run $(RUN_ARGS)

test: build build-asan build-m4
	ctest --preset default
	ctest --preset asan

# Every fuzz target for FUZZ_SECONDS seconds each (tools/fuzz).
FUZZ_SECONDS ?= 60
fuzz: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) ./tools/fuzz

BENCHES = wren-bench wren-heap-bench wren-print-bench wren-event-loop-bench wren-boot-bench wren-nvm-bench wren-key-store-bench

# The link benchmark runs against wren-sim-test, started for it.
bench: build
	@for b in $(BENCHES); do echo "== $$b"; ./build/default/bench/$$b || exit 1; done
	@echo "== wren-link-bench"
	@python3 tools/wren_sim.py --program build/default/sim/main/wren-sim-test --port 0 --board-port 0 \
	  -- ./build/default/bench/wren-link-bench
	@echo "== stack_factor"; python3 bench/stack_factor.py build/default

clean:
	rm -rf build
