#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, the trace tests
# under ThreadSanitizer, the fuzzers for a bounded time, and the build with
# FST output switched on, plain and under AddressSanitizer and
# UndefinedBehaviorSanitizer. The benchmarks run once each as a smoke test.
#
# JOBS=N runs N jobs at once in every build and test stage (default: one a
# core, nproc), for a machine that others share.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
case $jobs in
  '' | *[!0-9]* | 0*)
    echo "test.sh: JOBS takes a whole number of 1 or more, not \"$jobs\"" >&2
    exit 2 ;;
esac
export JOBS=$jobs
scripts/install-deps.sh

# Each stage is a CMake preset (CMakePresets.json): `cmake --preset X`,
# `cmake --build --preset X` and `ctest --preset X` reproduce it by hand.
build() { # preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

# Runs the tests of a preset whose build directory is DIR. Test names must
# stay short and printable, since CTest pads every line to the longest; and
# since CTest lists a skipped test without the reason it gave, the reasons
# are taken from its log and shown. A skip without a reason fails the stage.
run_tests() { # preset dir
  local preset=$1 dir=$2 status=0
  ctest --preset "$preset" -N | awk '
    /^ *Test +#[0-9]+: / { name = $0; sub(/^ *Test +#[0-9]+: /, "", name)
      if (length(name) > 100 || name ~ /[^ -~]/) {
        print "test name longer than 100 characters or not printable: " name
        bad = 1 } }
    END { exit bad }'
  ctest --preset "$preset" -j "$jobs" || status=$?
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
      reason = ""; inReason = 0; skipped = 0; next }
    /^[^ ]+:[0-9]+: Skipped$/ { inReason = 1; next }
    inReason && /^\[  SKIPPED \]/ { inReason = 0 }
    inReason { reason = reason (reason == "" ? "" : " ") $0; next }
    /^Skip regular expression found in output/ { skipped = 1 }
    /" end time: / && skipped {
      if (reason == "") { print "skipped without a reason: " name; bad = 1 }
      else print "skipped: " name ": " reason
      skipped = 0 }
    END { exit bad }' "$dir/Testing/Temporary/LastTest.log" || status=1
  return $status
}

echo "== source format"
scripts/check-format.sh

echo "== thread-safety analysis of the library's locks (clang-19)"
build thread-safety

echo "== normal build"
build default
run_tests default build

echo "== benchmarks, once each (a smoke test: nothing about time is checked)"
bench/run-all.sh --smoke build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# The default build, FST off, and without the AVX2 digits, so the suite
# covers the path of processors without them. The FST build gets the same
# sanitizers further down.
build asan
run_tests asan build-asan

echo "== ThreadSanitizer (trace tests)"
# FST on, which brings the FST writer's flush threads under it.
build tsan
run_tests tsan build-tsan

echo "== Fuzzers (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
fuzz/run-fuzzers.sh build-fuzz "${QUORV_TAV_FUZZ_SECONDS:-60}"

echo "== FST output on (QUORV_LIBFST_ENABLED=ON)"
build fst
bench/run-all.sh --smoke build-fst
run_tests fst build-fst

echo "== FST output under AddressSanitizer + UndefinedBehaviorSanitizer"
# With the AVX2 digits, which the other sanitizer build leaves out.
build fst-asan
run_tests fst-asan build-fst-asan
