# The front door. `make demo` runs the main job, `make test` runs every test; both install what is
# missing first (scripts/setup) and build.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
DEMO_INPUT ?= samples/meeting_48k.wav

.PHONY: all setup configure build demo test check bench soak package fuzz mutants clean

all: build

setup:
	@scripts/setup --check || scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The demo needs the extension and the program only, not every test and benchmark: the first run
# builds those two targets (a few minutes on 2 cores, after setup), later runs start at once.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kestrawl-vad KestrawlSileroVAD
	$(BUILD)/bin/kestrawl-vad $(DEMO_INPUT)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

check:
	bash scripts/check

bench: build
	bash scripts/bench $(BUILD)

soak: build
	$(BUILD)/bin/bench_soak --hours $(or $(HOURS),2)

fuzz: setup
	bash fuzz/run.sh $(or $(FUZZ_SECONDS),300)

package: build
	cd $(BUILD) && cpack -G DEB

mutants: setup
	JOBS=$(JOBS) scripts/mutants $(MUTANTS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-mutants
