# The front door. `make demo` runs the main job, `make test` runs every test; both install what is
# missing first (scripts/setup) and build.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
DEMO_INPUT ?= samples/meeting_48k.wav

.PHONY: all setup configure build demo test check bench bench-server soak package fuzz mutants tidy coverage format \
        clean arm64 arm64-build package-arm64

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

# kestrawl-vad-server's load table (docs/performance.md); SERVER_CORE, SERVER_CORES, CLIENT_CORES pin it.
bench-server: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kestrawl-vad-server bench_server KestrawlSileroVAD
	bash scripts/bench-server $(BUILD)

soak: build
	$(BUILD)/bin/bench_soak --hours $(or $(HOURS),2)

fuzz: setup
	bash fuzz/run.sh $(or $(FUZZ_SECONDS),300)

package: build
	cd $(BUILD) && cpack -G DEB

mutants: setup
	JOBS=$(JOBS) scripts/mutants $(MUTANTS)

# clang-tidy (.clang-tidy) over the project's libraries and programs, from the build's
# compile_commands.json; any finding fails. Tests, benchmarks and fuzz targets are left out.
TIDY_FILES ?= $(CURDIR)/(sdk/src|engine/src|onnx/src|plugin/(model|node|extension)|analysis/src|cli/src|server/src)/.*\.cpp$$
tidy: configure
	run-clang-tidy -p $(BUILD) -j $(JOBS) -quiet '$(TIDY_FILES)' >$(BUILD)/tidy.log 2>&1 \
	  || { sed 's/\x1b\[[0-9;]*m//g' $(BUILD)/tidy.log | grep -A3 -E '(error|warning): ' ; echo "make tidy: findings above (full log: $(BUILD)/tidy.log)"; exit 1; }
	@echo "make tidy: no findings"

# The tests built with --coverage in build-coverage/, then an HTML report of the project's own
# code (not tests, benchmarks, fuzz targets or generated files) and a summary line. Counters are
# atomic: the tests run threads, and racing counters give negative counts gcovr cannot read.
COVERAGE_BUILD ?= build-coverage
coverage: setup
	@cmake -S . -B $(COVERAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRAWL_BUILD_BENCH=OFF \
	  -DCMAKE_C_FLAGS='--coverage -fprofile-update=atomic' -DCMAKE_CXX_FLAGS='--coverage -fprofile-update=atomic' \
	  -DCMAKE_EXE_LINKER_FLAGS=--coverage \
	  -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
	@cmake --build $(COVERAGE_BUILD) -j $(JOBS)
	@find $(COVERAGE_BUILD) -name '*.gcda' -delete
	@# The symbol check of the kernel objects is left out: instrumentation adds a weak
	@# personality reference to them, which says nothing about the code.
	ctest --test-dir $(COVERAGE_BUILD) --output-on-failure -j $(JOBS) -E '^simd_kernels_define_only_their_entry_points$$'
	@mkdir -p $(COVERAGE_BUILD)/coverage
	gcovr --root . --object-directory $(COVERAGE_BUILD) -j $(JOBS) \
	  --exclude-directories '$(COVERAGE_BUILD)/CMakeFiles' \
	  --filter 'sdk/' --filter 'engine/' --filter 'onnx/' --filter 'plugin/' --filter 'analysis/' --filter 'cli/' \
	  --exclude '.*/tests/.*' --exclude-unreachable-branches --exclude-throw-branches \
	  --html-details $(COVERAGE_BUILD)/coverage/index.html --print-summary

format:
	scripts/format

# The ARM64 (aarch64) cross build in build-arm64/: the libraries, the extension, kestrawl-vad and the
# tests, built with Debian's cross compiler against the arm64 libraries of its multiarch
# (scripts/setup --arch arm64 installs both), the tests run under qemu-aarch64. No benchmarks,
# fuzz targets or Python package: those run on the machine they are built for.
ARM64_BUILD ?= build-arm64
arm64-build:
	@scripts/setup --arch arm64 --check || scripts/setup --arch arm64
	@cmake -S . -B $(ARM64_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/aarch64-linux-gnu.cmake \
	  -DKESTRAWL_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ARM64_BUILD) -j $(JOBS)

arm64: arm64-build
	ctest --test-dir $(ARM64_BUILD) --output-on-failure -j $(JOBS)

package-arm64: arm64-build
	cd $(ARM64_BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) build-asan build-tsan build-mutants build-coverage $(ARM64_BUILD)
