#!/usr/bin/env bash
# scripts/test-stages.sh [STAGE...]: make test's stages, or those named.
#
# A stage is a build and the tests of that build:
#   over-NAME  the debug suite and the factory run over the real tinyalsa
#              in each folder of TINYALSA_SOURCES (build/NAME)
#   tsan asan  the sanitizer presets
#   debug      the debug preset, its suite run twice: the simulated card as
#              the legacy tinyalsa, then as tinyalsa 2.0
#   arm64 armhf  the cross presets (the library with clang --target too),
#              their tests under qemu-user (CROSS_THREADS=1: the threaded
#              ones too)
#
# Scheduling: the builds run one after another, each with JOBS jobs, in the
# order above (the longest test runs first). A stage's tests start as soon
# as its build is done, beside the next builds. Each build's and each test
# run's output goes to build/stages/STAGE-build.log (-test.log) and is shown
# whole when it ends, with the seconds it took, so a stage reads as it would
# alone. A failed stage does not stop the others: the run shows every
# failure and exits 1. The wall time of a whole run that passed goes to
# build/make-test-seconds, which the bench table shows.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

jobs=${JOBS:-$(nproc)}
logs=build/stages
mkdir -p "$logs"

tinyalsa_dirs=()
for d in ${TINYALSA_SOURCES-../shared/third_party/tinyalsa-*}; do
  [[ -d $d ]] && tinyalsa_dirs+=("$(realpath "$d")")
done
all_stages=()
for d in "${tinyalsa_dirs[@]}"; do all_stages+=("over-$(basename "$d")"); done
all_stages+=(tsan asan debug arm64 armhf)
stages=("${all_stages[@]}")
[[ $# -gt 0 ]] && stages=("$@")
[[ $# -eq 0 && ${#tinyalsa_dirs[@]} -eq 0 ]] &&
  echo "no tinyalsa source tree (../shared/third_party/tinyalsa-*): runs over the real tinyalsa skipped"

# Each stage's commands, one function for its build and one for its tests.
build_over() {
  local dir=$1 name
  name=$(basename "$dir")
  run cmake --preset debug -B "build/$name" -DAET_TINYALSA_SOURCE="$dir" &&
    run cmake --build "build/$name" -j "$jobs"
}
test_over() {
  local name=$1
  run ctest --test-dir "build/$name" -j "$jobs" --output-on-failure --timeout 300 --no-tests=error &&
    run "build/$name/aet" --out "build/$name/out" factory
}
build_preset() { run cmake --preset "$1" && run cmake --build --preset "$1" -j "$jobs"; }
test_debug() {
  run ctest --preset debug -j "$jobs" && run ctest --preset debug-2.0 -j "$jobs"
}
# The clang build's output is shown only when it fails.
build_cross() {
  local clang_log=$logs/$1-clang.log
  if ! { cmake --preset "$1-clang" && cmake --build --preset "$1-clang" -j "$jobs"; } >"$clang_log" 2>&1; then
    cat "$clang_log"
    echo "$1: the library does not build with clang --target"
    return 1
  fi
  echo "$1: the library builds with clang --target"
  build_preset "$1"
}
test_cross() {
  local preset=$1 run_preset=$1${CROSS_THREADS:+-threads}
  run ctest --preset "$run_preset" -j "$jobs" || return 1
  count() { ctest "$@" -N | sed -n 's/^Total Tests: //p'; }
  local threads=none
  [[ -z ${CROSS_THREADS:-} ]] && threads=$(count --test-dir "build/$preset" -L '^threads$')
  echo "$preset: $(count --preset "$run_preset") of $(count --test-dir "build/$preset") tests ran" \
       "under qemu-user; left out: $threads that start a thread," \
       "$(count --test-dir "build/$preset" -L '^death$') death test(s) (they run the executable again)," \
       "$(count --test-dir "build/$preset" -L '^exec$') that run another program," \
       "$(count --test-dir "build/$preset" -L '^native$') that need the host itself;" \
       "not built: $(wc -l <"build/$preset/not-built-for-the-emulator.txt" 2>/dev/null || echo 0)" \
       "test programs whose every test is of those last three kinds"
}

run() { echo "$*"; "$@"; }

# step STAGE WHAT COMMAND...: runs COMMAND with its output in STAGE's log
# for WHAT (build, test), then shows that log whole; fails as COMMAND does.
step() {
  local stage=$1 what=$2 log=$logs/$1-$2.log t0 status
  shift 2
  t0=$(date +%s)
  "$@" >"$log" 2>&1
  status=$?
  echo "$stage: the ${what}s took $(($(date +%s) - t0)) s$([[ $status == 0 ]] || echo ", FAILED")" >>"$log"
  # One log at a time on the terminal.
  flock "$logs/.print" cat "$log"
  return $status
}

start=$(date +%s)
rm -f build/make-test-seconds
pids=() failed=()
for stage in "${stages[@]}"; do
  case $stage in
    over-*)
      dir=""
      for d in "${tinyalsa_dirs[@]}"; do [[ over-$(basename "$d") == "$stage" ]] && dir=$d; done
      [[ -n $dir ]] || { echo "$stage: no such tinyalsa source tree"; failed+=("$stage"); continue; }
      build=(build_over "$dir") tests=(test_over "$(basename "$dir")") ;;
    tsan | asan) build=(build_preset "$stage") tests=(run ctest --preset "$stage" -j "$jobs") ;;
    debug) build=(build_preset debug) tests=(test_debug) ;;
    arm64 | armhf) build=(build_cross "$stage") tests=(test_cross "$stage") ;;
    *) echo "$stage: no such stage (stages: ${all_stages[*]})"; failed+=("$stage"); continue ;;
  esac
  if step "$stage" build "${build[@]}"; then
    step "$stage" test "${tests[@]}" &
    pids+=("$!:$stage")
  else
    failed+=("$stage")
  fi
done
for entry in "${pids[@]}"; do
  wait "${entry%%:*}" || failed+=("${entry#*:}")
done

seconds=$(($(date +%s) - start))
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "make test: FAILED after $seconds s: ${failed[*]} (each failed stage's output is above)"
  exit 1
fi
[[ $# -eq 0 ]] && echo "$seconds" >build/make-test-seconds
echo "make test: passed in $seconds s"
