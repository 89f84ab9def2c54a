# The README's two commands, `make demo` and `make test`, from a fresh clone
# on Debian 12; `make fresh-check` proves both on a fresh Debian root.
.PHONY: all deps deps-demo deps-test deps-cross deps-bench deps-fuzz build \
        build-debug build-asan build-tsan test test-stages test-debug test-debug-2.0 test-asan \
        test-tsan test-tinyalsa bench fuzz clean demo fresh-check

JOBS ?= $(shell nproc)

# Debian packages by purpose. Each target installs its own set when run as
# root, and otherwise prints the one apt-get line that would
# (scripts/deps.sh). `make demo` builds aet and runs it; the test stages add
# the tests' frameworks and the programs they check against; the cross
# stages add the foreign architectures.
DEMO_PACKAGES := cmake make g++ pkg-config android-liblog-dev libfftw3-dev libtoml11-dev \
                 nlohmann-json3-dev libsamplerate0-dev libsndfile1-dev
TEST_PACKAGES := $(DEMO_PACKAGES) binutils mount libgtest-dev libgmock-dev python3 \
                 python3-numpy python3-scipy python3-jsonschema sox chromium alsa-utils
CROSS_PRESETS := arm64 armhf
CROSS_PACKAGES := clang g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user \
                  $(foreach a,$(CROSS_PRESETS),libc6:$(a) libstdc++6:$(a) \
                    libgtest-dev:$(a) libgmock-dev:$(a) android-liblog-dev:$(a) \
                    libsamplerate0-dev:$(a) libsndfile1-dev:$(a) libfftw3-dev:$(a))
BENCH_PACKAGES := $(TEST_PACKAGES) libbenchmark-dev
FUZZ_PACKAGES := $(DEMO_PACKAGES) clang libclang-rt-14-dev
FRESH_CHECK_PACKAGES := mmdebstrap

all: build

deps: deps-test
deps-demo:
	@scripts/deps.sh demo $(DEMO_PACKAGES)
deps-test:
	@scripts/deps.sh test $(TEST_PACKAGES)
deps-cross:
	@scripts/deps.sh test $(CROSS_PACKAGES)
deps-bench:
	@scripts/deps.sh bench $(BENCH_PACKAGES)
deps-fuzz:
	@scripts/deps.sh fuzz $(FUZZ_PACKAGES)

build: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

# The whole suite: every stage below. The stages' builds run one after
# another, each with JOBS jobs, in the order of TEST_BUILDS (the longest
# test runs first); each stage's tests start once its build is done, beside
# the next builds. A target's output is shown whole when it ends
# (--output-sync), so a stage reads as it would alone; the builds' and the
# tests' last lines say how long they took. The wall time of a run that
# passed goes to build/make-test-seconds (whole seconds), which the bench
# table shows. A failed stage does not stop the others (-k): every failure
# of the run is shown.
# Every package of every stage is installed first, in one go (one line to
# run when not root), before the stages start side by side.
test:
	@scripts/deps.sh test $(TEST_PACKAGES) $(CROSS_PACKAGES)
	@mkdir -p build; rm -f build/make-test-seconds; start=$$(date +%s); \
	if $(MAKE) --no-print-directory -j -k --output-sync=target AET_BUILD_CHAIN=1 test-stages; then \
	  seconds=$$(($$(date +%s) - start)); echo $$seconds > build/make-test-seconds; \
	  echo "make test: passed in $$seconds s"; \
	else \
	  echo "make test: FAILED after $$(($$(date +%s) - start)) s (each failed target's output is above)"; exit 1; \
	fi

# `t0=$$(date +%s)` ... $(call took,WHAT): the recipe's last line.
took = echo "$(1) took $$(($$(date +%s) - t0)) s"

# A static pattern rule: make applies no implicit rule to phony targets.
build-debug build-asan build-tsan: build-%: deps-test
	@set -e; t0=$$(date +%s); \
	echo "cmake --preset $*"; cmake --preset $*; \
	echo "cmake --build --preset $* -j $(JOBS)"; cmake --build --preset $* -j $(JOBS); \
	$(call took,$*: the build)
test-debug test-asan test-tsan: test-%: build-%
	@set -e; t0=$$(date +%s); \
	echo "ctest --preset $* -j $(JOBS)"; ctest --preset $* -j $(JOBS); \
	$(call took,$*: the tests)

# The debug build's suite once more, the simulated card behaving as the
# tinyalsa 2.0 era (the debug preset is the legacy era).
test-debug-2.0: test-debug
	@set -e; t0=$$(date +%s); \
	echo "ctest --preset debug-2.0 -j $(JOBS)"; ctest --preset debug-2.0 -j $(JOBS); \
	$(call took,debug-2.0: the tests)

# The suite (debug) and the factory run over each real tinyalsa source tree
# found beside the clone, or named in TINYALSA_SOURCES, each built in
# build/<the tree's folder name> (targets build-over-NAME, test-over-NAME).
TINYALSA_SOURCES ?= $(wildcard ../shared/third_party/tinyalsa-*)
tinyalsa_dirs := $(foreach d,$(TINYALSA_SOURCES),$(realpath $(d)))
tinyalsa_names := $(notdir $(tinyalsa_dirs))
.PHONY: $(addprefix build-over-,$(tinyalsa_names)) $(addprefix test-over-,$(tinyalsa_names))
test-tinyalsa: $(addprefix test-over-,$(tinyalsa_names))
	@$(if $(strip $(TINYALSA_SOURCES)),:,echo "no tinyalsa source tree (../shared/third_party/tinyalsa-*): runs over the real tinyalsa skipped")
$(addprefix build-over-,$(tinyalsa_names)): build-over-%: deps-test
	@set -e; t0=$$(date +%s); \
	dir=$(firstword $(foreach d,$(tinyalsa_dirs),$(if $(filter $*,$(notdir $(d))),$(d)))); \
	echo "cmake --preset debug -B build/$* -DAET_TINYALSA_SOURCE=$$dir"; \
	cmake --preset debug -B build/$* -DAET_TINYALSA_SOURCE=$$dir; \
	echo "cmake --build build/$* -j $(JOBS)"; cmake --build build/$* -j $(JOBS); \
	$(call took,$*: the build)
$(addprefix test-over-,$(tinyalsa_names)): test-over-%: build-over-%
	@set -e; t0=$$(date +%s); \
	echo "ctest --test-dir build/$* -j $(JOBS)"; \
	ctest --test-dir build/$* -j $(JOBS) --output-on-failure --timeout 300 --no-tests=error; \
	echo "build/$*/aet --out build/$*/out factory"; build/$*/aet --out build/$*/out factory; \
	$(call took,$*: the tests and the factory run)

# The factory run is also timed over each real tinyalsa (release builds in
# build/release-<the tree's folder name>).
bench: deps-bench
	@set -e; aets=""; for dir in $(TINYALSA_SOURCES); do \
	  name=$$(basename $$(realpath $$dir)); build=build/release-$$name; \
	  cmake --preset release -B $$build -DAET_TINYALSA_SOURCE=$$(realpath $$dir) \
	        -DAET_BUILD_BENCH=OFF -DAET_BUILD_TESTS=OFF; \
	  cmake --build $$build -j $(JOBS) --target aet; \
	  aets="$$aets$${aets:+,}$$name=$$(realpath $$build)/aet"; \
	done; \
	cmake --preset release -DAET_BENCH_TINYALSA_AETS="$$aets"
	cmake --build --preset release -j $(JOBS) --target aet_bench
	cmake --build --preset release --target bench_report

# libFuzzer targets (clang), each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 180
fuzz: deps-fuzz
	cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	      -DAET_TINYALSA=sim -DAET_BUILD_FUZZ=ON -DAET_BUILD_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh build/fuzz

# The factory run on the simulated card: every test of the library, one
# report row each. The WAV files it saves go to out/. Its build is its own,
# so the storage root it shows is one the test suite never writes into.
# TINYALSA_SOURCE=DIR runs it over the real tinyalsa in DIR, built in
# build/demo-<DIR's name>.
DEMO_PRESET ?= demo
TINYALSA_SOURCE ?=
demo_build = $(if $(TINYALSA_SOURCE),build/demo-$(notdir $(abspath $(TINYALSA_SOURCE))),build/$(DEMO_PRESET))
demo: deps-demo
	cmake --preset $(DEMO_PRESET) $(if $(TINYALSA_SOURCE),-B $(demo_build) -DAET_TINYALSA_SOURCE=$(abspath $(TINYALSA_SOURCE)))
	cmake --build $(demo_build) -j $(JOBS) --target aet
	$(demo_build)/aet --out out factory

# The handset's processors: arm64 and 32-bit arm, built with Debian's cross
# compilers (and the library with clang --target too). Under qemu-user run
# the tests that start no thread (label "threads"); CROSS_THREADS=1 runs
# those too. Death tests ("death") and tests that run another program
# ("exec") would need the kernel to start the emulator, and some need the
# host itself ("native"): never run.
.PHONY: test-cross
CROSS_THREADS ?=

.PHONY: $(addprefix build-cross-,$(CROSS_PRESETS)) $(addprefix test-cross-,$(CROSS_PRESETS))
test-cross: $(addprefix test-cross-,$(CROSS_PRESETS))
$(addprefix build-cross-,$(CROSS_PRESETS)): build-cross-%: deps-cross
	@set -e; t0=$$(date +%s); \
	cmake --preset $*-clang >/dev/null; \
	cmake --build --preset $*-clang -j $(JOBS) >/dev/null; \
	echo "$*: the library builds with clang --target"; \
	echo "cmake --preset $*"; cmake --preset $*; \
	echo "cmake --build --preset $* -j $(JOBS)"; cmake --build --preset $* -j $(JOBS); \
	$(call took,$*: the builds)
$(addprefix test-cross-,$(CROSS_PRESETS)): test-cross-%: build-cross-%
	@set -e; t0=$$(date +%s); \
	run="--preset $*$(if $(CROSS_THREADS),-threads)"; \
	echo "ctest $$run -j $(JOBS)"; ctest $$run -j $(JOBS); \
	count() { ctest "$$@" -N | sed -n 's/^Total Tests: //p'; }; \
	echo "$*: $$(count $$run) of $$(count --test-dir build/$*) tests ran under qemu-user; left out:" \
	     "$(if $(CROSS_THREADS),none,$$(count --test-dir build/$* -L '^threads$$')) that start a thread," \
	     "$$(count --test-dir build/$* -L '^death$$') death test(s) (they run the executable again)," \
	     "$$(count --test-dir build/$* -L '^exec$$') that run another program," \
	     "$$(count --test-dir build/$* -L '^native$$') that need the host itself;" \
	     "not built: $$(wc -l < build/$*/not-built-for-the-emulator.txt 2>/dev/null || echo 0)" \
	     "test programs whose every test is of those last three kinds"; \
	$(call took,$*: the tests)

# make test's stages, and the order of their builds: the longest test runs
# first (over a real tinyalsa the tests of the storage root run one at a
# time).
TEST_BUILDS := $(addprefix build-over-,$(tinyalsa_names)) build-tsan build-asan build-debug \
               $(addprefix build-cross-,$(CROSS_PRESETS))
test-stages: test-tinyalsa test-tsan test-asan test-debug-2.0 \
             $(addprefix test-cross-,$(CROSS_PRESETS))
ifdef AET_BUILD_CHAIN
# Each build waits for the one before it (order only: nothing is rebuilt).
$(foreach i,$(shell seq 2 $(words $(TEST_BUILDS))),\
  $(eval $(word $(i),$(TEST_BUILDS)): | $(word $(shell expr $(i) - 1),$(TEST_BUILDS))))
endif

# The README's two commands, each run first on a fresh Debian 12 root of its
# own (scripts/fresh-check.sh). Needs root, for mmdebstrap and chroot.
fresh-check:
	@if [ "$$(id -u)" = 0 ]; then scripts/deps.sh fresh-check $(FRESH_CHECK_PACKAGES); fi
	@scripts/fresh-check.sh

clean:
	rm -rf build
