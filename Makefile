# Everything from a fresh clone: `make test` (the whole suite) and, later,
# `make demo`. Missing Debian packages are installed when run as root.
.PHONY: all deps build test test-debug test-debug-2.0 test-asan test-tsan test-tinyalsa bench fuzz clean demo

JOBS ?= $(shell nproc)
APT_PACKAGES := cmake make g++ clang lld libclang-rt-14-dev pkg-config binutils \
                android-liblog-dev libgtest-dev libgmock-dev libbenchmark-dev \
                libfftw3-dev libtoml11-dev python3-numpy python3-scipy sox \
                nlohmann-json3-dev python3-jsonschema chromium \
                libsamplerate0-dev libsndfile1-dev alsa-utils

all: build

deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "missing packages; run: sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

build: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

# A static pattern rule: make applies no implicit rule to phony targets.
test-debug test-asan test-tsan: test-%: deps
	cmake --preset $*
	cmake --build --preset $* -j $(JOBS)
	ctest --preset $* -j $(JOBS)

# The debug build's suite once more, the simulated card behaving as the
# tinyalsa 2.0 era (the debug preset is the legacy era).
test-debug-2.0: test-debug
	ctest --preset debug-2.0 -j $(JOBS)

# The suite (debug) and the factory run over each real tinyalsa source tree
# found beside the clone, or named in TINYALSA_SOURCES, each built in
# build/<the tree's folder name>.
TINYALSA_SOURCES ?= $(wildcard ../shared/third_party/tinyalsa-*)
test-tinyalsa: deps
	@$(if $(strip $(TINYALSA_SOURCES)),:,echo "no tinyalsa source tree (../shared/third_party/tinyalsa-*): runs over the real tinyalsa skipped")
	@set -e; for dir in $(TINYALSA_SOURCES); do \
	  build=build/$$(basename $$(realpath $$dir)); \
	  cmake --preset debug -B $$build -DAET_TINYALSA_SOURCE=$$(realpath $$dir); \
	  cmake --build $$build -j $(JOBS); \
	  ctest --test-dir $$build -j $(JOBS) --output-on-failure --timeout 300 --no-tests=error; \
	  $$build/aet --out $$build/out factory; \
	done

test: test-debug test-debug-2.0 test-asan test-tsan test-tinyalsa

# The factory run is also timed over each real tinyalsa (release builds in
# build/release-<the tree's folder name>).
bench: deps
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
fuzz: deps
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
demo: deps
	cmake --preset $(DEMO_PRESET) $(if $(TINYALSA_SOURCE),-B $(demo_build) -DAET_TINYALSA_SOURCE=$(abspath $(TINYALSA_SOURCE)))
	cmake --build $(demo_build) -j $(JOBS) --target aet
	$(demo_build)/aet --out out factory

clean:
	rm -rf build
