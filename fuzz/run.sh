#!/bin/sh
# Runs the libFuzzer targets of a fuzz build (see fuzz/CMakeLists.txt), each
# for FUZZ_SECONDS (default 60). New inputs go to a working corpus in the
# build tree; the checked-in seeds in fuzz/corpus/ are only read.
set -eu
build=${1:?usage: fuzz/run.sh BUILD_DIR}
seconds=${FUZZ_SECONDS:-60}
here=$(cd "$(dirname "$0")" && pwd)

# target : its seed folder under fuzz/corpus/ : its dictionary : seconds one
# input may take (the command target's workers spin in the card's instant
# mode, so a loaded machine slows its inputs down)
for entry in wav_reader:wav_reader:wav.dict:10 command:commands:command.dict:30; do
  target=${entry%%:*}
  rest=${entry#*:}
  seeds=${rest%%:*}
  rest=${rest#*:}
  dict=${rest%%:*}
  timeout=${rest#*:}
  work="$build/fuzz/corpus-$target"
  mkdir -p "$work"
  echo "fuzzing $target for ${seconds}s"
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=1024 \
      -print_final_stats=1 -dict="$here/$dict" -artifact_prefix="$build/fuzz/$target-" \
      "$work" "$here/corpus/$seeds"
done
