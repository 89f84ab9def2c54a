# Everything from a fresh clone: `make test` (the whole suite) and, later,
# `make demo`. Missing Debian packages are installed when run as root.
.PHONY: all deps build test test-suite test-debug test-debug-2.0 test-asan test-tsan test-tinyalsa bench fuzz clean demo

JOBS ?= $(shell nproc)
APT_PACKAGES := cmake make g++ clang lld libclang-rt-14-dev pkg-config binutils python3 \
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

# The whole suite, timed: when it passes, its wall time (ms) goes to
# build/make-test.wall, with "fresh" when build/ did not exist before (a
# fresh clone) and the time it ended; make bench prints it.
test:
	@kind=$$([ -d build ] && echo incremental || echo fresh); start=$$(date +%s%N); \
	$(MAKE) --no-print-directory test-suite && mkdir -p build && \
	echo "$$(( ($$(date +%s%N) - start) / 1000000 )) $$kind $$(date +%s)" > build/make-test.wall && \
	echo "make test: $$(cat build/make-test.wall | cut -d' ' -f1) ms wall ($$kind)"

test-suite: test-debug test-debug-2.0 test-asan test-tsan test-tinyalsa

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

# The handset's processors: arm64 and 32-bit arm, built with Debian's cross
# compilers (and the library with clang --target too). Under qemu-user run
# the tests that start no thread (label "threads"); CROSS_THREADS=1 runs
# those too. Death tests ("death") and tests that run another program
# ("exec") would need the kernel to start the emulator, and some need the
# host itself ("native"): never run.
.PHONY: deps-cross test-cross
CROSS_PRESETS := arm64 armhf
CROSS_PACKAGES := g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user \
                  $(foreach a,$(CROSS_PRESETS),libc6:$(a) libstdc++6:$(a) \
                    libgtest-dev:$(a) libgmock-dev:$(a) android-liblog-dev:$(a) \
                    libsamplerate0-dev:$(a) libsndfile1-dev:$(a) libfftw3-dev:$(a))
CROSS_THREADS ?=
deps: deps-cross
test-suite: test-cross

deps-cross:
	@arches=""; missing=""; \
	for a in $(CROSS_PRESETS); do \
	  dpkg --print-foreign-architectures | grep -qx $$a || arches="$$arches $$a"; \
	done; \
	for p in $(CROSS_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$arches$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then \
	    echo "missing architectures:$$arches, packages:$$missing; run as root: make deps-cross"; exit 1; \
	  fi; \
	  echo "installing:$$arches$$missing"; \
	  for a in $$arches; do \
	    for i in $$(seq 120); do dpkg --add-architecture $$a 2>/dev/null && break; sleep 5; done; \
	    dpkg --print-foreign-architectures | grep -qx $$a || { echo "cannot add architecture $$a"; exit 1; }; \
	  done; \
	  apt="apt-get -o DPkg::Lock::Timeout=600"; \
	  $$apt update -qq && DEBIAN_FRONTEND=noninteractive $$apt install -y -qq $$missing; \
	fi

test-cross: deps-cross
	@set -e; start=$$(date +%s); times=""; \
	for p in $(CROSS_PRESETS); do \
	  t0=$$(date +%s); \
	  cmake --preset $$p-clang >/dev/null; \
	  cmake --build --preset $$p-clang -j $(JOBS) >/dev/null; \
	  echo "$$p: the library builds with clang --target"; \
	  cmake --preset $$p; \
	  cmake --build --preset $$p -j $(JOBS); \
	  t1=$$(date +%s); \
	  ctest --preset $$p$(if $(CROSS_THREADS),-threads) -j $(JOBS); \
	  times="$$times $$p:$$((t1 - t0)):$$(($$(date +%s) - t1))"; \
	done; \
	for t in $$times; do \
	  p=$${t%%:*}; t=$${t#*:}; \
	  count() { ctest "$$@" -N | sed -n 's/^Total Tests: //p'; }; \
	  echo "$$p: built in $${t%%:*} s, tested in $${t#*:} s;" \
	       "$$(count --preset $$p$(if $(CROSS_THREADS),-threads)) of" \
	       "$$(count --test-dir build/$$p) tests ran under qemu-user; left out:" \
	       "$(if $(CROSS_THREADS),none,$$(count --test-dir build/$$p -L '^threads$$')) that start a thread," \
	       "$$(count --test-dir build/$$p -L '^death$$') death test(s) (they run the executable again)," \
	       "$$(count --test-dir build/$$p -L '^exec$$') that run another program," \
	       "$$(count --test-dir build/$$p -L '^native$$') that need the host itself"; \
	done; \
	echo "cross builds and their tests took $$(( $$(date +%s) - start )) s"

clean:
	rm -rf build
