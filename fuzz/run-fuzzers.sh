#!/usr/bin/env bash
# Usage: fuzz/run-fuzzers.sh [build-dir] [seconds-per-target]
#
# Builds the fuzz targets with the CMake preset "fuzz" (clang-19, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) in build-dir, then runs
# all of them at once for a bounded time each, starting from the seed
# corpora in fuzz/corpus/ (which stay untouched: new inputs go to
# <build-dir>/fuzz-corpus/). Fails if any target finds a crash, a sanitizer
# report, a broken property or a hang; the reproducer is left in
# <build-dir>/fuzz-artifacts/. The trace files that the targets write go
# into a temporary directory of this run, removed when it ends. JOBS=N
# builds with N jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
build=$(realpath -m "${1:-build-fuzz}")
seconds=${2:-60}
targets=(ArgumentParserFuzzer FormatStreamFuzzer VCDEncoderFuzzer
         ScopeHierarchyFuzzer)

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"

# On a memory file system where there is one: the VCD targets write a file
# for every input.
scratch_parent=/dev/shm
[ -d "$scratch_parent" ] && [ -w "$scratch_parent" ] || scratch_parent=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_parent/tav-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

mkdir -p "$build/fuzz-logs" "$build/fuzz-artifacts"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$build/fuzz-corpus/$target"
  # Standard output and error of the code under test are closed (-close_fd_mask);
  # the fuzzer's own report still reaches the log.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=30 \
    -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$target-" \
    "$build/fuzz-corpus/$target" "$source/fuzz/corpus/$target" \
    >"$build/fuzz-logs/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' \
      "$build/fuzz-logs/$target.log" | grep -o '[0-9]*$' || true)
    echo "fuzz $target: clean, ${runs:-?} runs in ${seconds} s"
  else
    status=1
    echo "fuzz $target: FAILED (log: $build/fuzz-logs/$target.log)"
    tail -n 40 "$build/fuzz-logs/$target.log"
  fi
done
exit $status
