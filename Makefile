# The README's two commands, `make demo` and `make test`, from a fresh clone
# on Debian 12, and `make fresh-check`, which proves both on fresh Debian
# roots. Each target installs the Debian packages it needs first.
.PHONY: all deps deps-demo deps-test deps-bench deps-fuzz build test bench fuzz \
        demo fresh-check clean

JOBS ?= $(shell nproc)
# The real tinyalsa source trees make test and make bench build beside the
# simulated card (none: those runs are skipped, with one line).
TINYALSA_SOURCES ?= $(wildcard ../shared/third_party/tinyalsa-*)

# Debian packages by purpose. Each target installs its own set when run as
# root, and otherwise prints the one apt-get line that would
# (scripts/deps.sh). `make demo` builds aet and runs it; the test stages add
# the tests' frameworks and the programs they check against; the cross
# stages add the foreign architectures.
DEMO_PACKAGES := cmake make g++ pkg-config android-liblog-dev libkissfft-dev libjsoncpp-dev \
                 libsamplerate0-dev libsndfile1-dev
TEST_PACKAGES := $(DEMO_PACKAGES) binutils mount libgtest-dev libgmock-dev nlohmann-json3-dev \
                 python3 python3-numpy python3-scipy python3-jsonschema sox chromium alsa-utils \
                 clang blueprint-tools soong
CROSS_PRESETS := arm64 armhf
CROSS_PACKAGES := clang g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user \
                  $(foreach a,$(CROSS_PRESETS),libc6:$(a) libstdc++6:$(a) \
                    libgtest-dev:$(a) libgmock-dev:$(a) android-liblog-dev:$(a) \
                    libsamplerate0-dev:$(a) libsndfile1-dev:$(a) libkissfft-dev:$(a) \
                    libjsoncpp-dev:$(a))
BENCH_PACKAGES := $(TEST_PACKAGES) libbenchmark-dev
FUZZ_PACKAGES := $(DEMO_PACKAGES) clang libclang-rt-14-dev
FRESH_CHECK_PACKAGES := mmdebstrap

all: build

deps: deps-test
deps-demo:
	@scripts/deps.sh demo $(DEMO_PACKAGES)
deps-test:
	@scripts/deps.sh test $(TEST_PACKAGES)
deps-bench:
	@scripts/deps.sh bench $(BENCH_PACKAGES)
deps-fuzz:
	@scripts/deps.sh fuzz $(FUZZ_PACKAGES)

# The debug build alone, for working on the code.
build: deps-test
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

# The whole suite: every stage of scripts/test-stages.sh (over each real
# tinyalsa, TSan, ASan, debug, arm64, armhf), or those in STAGES. Every
# package of every stage is installed first, in one go.
STAGES ?=
CROSS_THREADS ?=
test:
	@scripts/deps.sh test $(TEST_PACKAGES) $(CROSS_PACKAGES)
	@JOBS=$(JOBS) TINYALSA_SOURCES='$(TINYALSA_SOURCES)' CROSS_THREADS=$(CROSS_THREADS) \
	  scripts/test-stages.sh $(STAGES)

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

# The README's two commands, each run first on a fresh Debian 12 root of its
# own (scripts/fresh-check.sh). Needs root, for mmdebstrap and chroot.
fresh-check:
	@if [ "$$(id -u)" = 0 ]; then scripts/deps.sh fresh-check $(FRESH_CHECK_PACKAGES); fi
	@scripts/fresh-check.sh

clean:
	rm -rf build
