# Everything from a fresh clone: `make test` (the whole suite) and, later,
# `make demo`. Missing Debian packages are installed when run as root.
.PHONY: all deps build test test-debug test-asan test-tsan bench fuzz clean demo

JOBS ?= $(shell nproc)
APT_PACKAGES := cmake make g++ clang lld libclang-rt-14-dev pkg-config binutils python3 \
                android-liblog-dev libgtest-dev libgmock-dev libbenchmark-dev \
                libfftw3-dev libtoml11-dev python3-numpy python3-scipy sox \
                nlohmann-json3-dev python3-jsonschema chromium \
                libsamplerate0-dev libsndfile1-dev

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

test: test-debug test-asan test-tsan

bench: deps
	cmake --preset release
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
DEMO_PRESET ?= demo
demo: deps
	cmake --preset $(DEMO_PRESET)
	cmake --build --preset $(DEMO_PRESET) -j $(JOBS) --target aet
	build/$(DEMO_PRESET)/aet --out out factory

clean:
	rm -rf build
