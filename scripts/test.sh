#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, the trace tests
# under ThreadSanitizer, the fuzzers for a bounded time, and the build with
# FST output switched on, plain and under AddressSanitizer and
# UndefinedBehaviorSanitizer. The benchmarks run once each as a smoke test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

build() { # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== source format"
scripts/check-format.sh

echo "== normal build"
build build -DQUORV_LIBFST_ENABLED=OFF -DQUORV_TAV_BUILD_BENCHMARKS=ON
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== benchmarks, once each (a smoke test: nothing about time is checked)"
bench/run-all.sh --smoke build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# The default build, FST off, and without the AVX2 digits, so the suite
# covers the path of processors without them. The FST build gets the same
# sanitizers further down.
build build-asan -DQUORV_TAV_SANITIZE=address,undefined -DQUORV_TAV_NO_AVX2=ON \
  -DQUORV_LIBFST_ENABLED=OFF \
  -DQUORV_TAV_BUILD_BENCHMARKS=OFF -DQUORV_TAV_BUILD_EXAMPLES=OFF
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure -LE nosanitize

echo "== ThreadSanitizer (trace tests)"
# FST on, which brings the FST writer's flush threads under it.
build build-tsan -DQUORV_TAV_SANITIZE=thread -DQUORV_LIBFST_ENABLED=ON \
  -DQUORV_TAV_BUILD_BENCHMARKS=OFF -DQUORV_TAV_BUILD_EXAMPLES=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j "$jobs" --output-on-failure -L trace

echo "== Fuzzers (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
fuzz/run-fuzzers.sh build-fuzz "${QUORV_TAV_FUZZ_SECONDS:-60}"

echo "== FST output on (QUORV_LIBFST_ENABLED=ON)"
build build-fst -DQUORV_LIBFST_ENABLED=ON -DQUORV_TAV_BUILD_BENCHMARKS=ON
bench/run-all.sh --smoke build-fst
ctest --test-dir build-fst -j "$jobs" --output-on-failure

echo "== FST output under AddressSanitizer + UndefinedBehaviorSanitizer"
# With the AVX2 digits, which the other sanitizer build leaves out.
build build-fst-asan -DQUORV_LIBFST_ENABLED=ON \
  -DQUORV_TAV_SANITIZE=address,undefined \
  -DQUORV_TAV_BUILD_BENCHMARKS=OFF -DQUORV_TAV_BUILD_EXAMPLES=OFF
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-fst-asan -j "$jobs" --output-on-failure -LE nosanitize
