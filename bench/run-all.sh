#!/usr/bin/env bash
# Runs every benchmark program of the build and prints one summary table:
# each figure beside its reference and target.
#
#   bench/run-all.sh [build-dir]           full run (a few minutes, and five
#                                          more for the recorder's run of
#                                          10^8 cycles)
#   bench/run-all.sh --smoke [build-dir]   each benchmark once, briefly; checks
#                                          only that every program runs, and
#                                          shows the figures without targets
#                                          or verdicts, since none is judged
#
# build-dir defaults to ./build. Trace files go to $QUORV_TAV_BENCH_DIR, or
# else to a directory of this run on /dev/shm (or $TMPDIR without it),
# removed when the run ends. Extra options for Google Benchmark can be given
# in $QUORV_TAV_BENCH_ARGS. A build configured with
# -DQUORV_LIBFST_ENABLED=ON adds the FST rows.
set -euo pipefail

smoke=0
if [[ ${1:-} == --smoke ]]; then
  smoke=1
  shift
fi
build=${1:-build}
programs=(encoder printing simulation end-to-end scaling resources recorder
  checkpoint)

args=()
if ((smoke)); then
  args+=(--benchmark_min_time=0.001)
  export QUORV_TAV_BENCH_CYCLES=${QUORV_TAV_BENCH_CYCLES:-200}
  export QUORV_TAV_BENCH_RECORDER_CYCLES=${QUORV_TAV_BENCH_RECORDER_CYCLES:-20000}
  export QUORV_TAV_BENCH_FST_BLOCKS=${QUORV_TAV_BENCH_FST_BLOCKS:-0}
  export QUORV_TAV_BENCH_CHECKPOINT_CYCLES=${QUORV_TAV_BENCH_CHECKPOINT_CYCLES:-2000}
fi
# shellcheck disable=SC2206
args+=(${QUORV_TAV_BENCH_ARGS:-})

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
if [[ -z ${QUORV_TAV_BENCH_DIR:-} ]]; then
  parent=/dev/shm
  [[ -d $parent && -w $parent ]] || parent=${TMPDIR:-/tmp}
  QUORV_TAV_BENCH_DIR=$(mktemp -d "$parent/tav-bench-XXXXXX")
  trap 'rm -rf "$logs" "$QUORV_TAV_BENCH_DIR"' EXIT
  export QUORV_TAV_BENCH_DIR
fi

status=0
for program in "${programs[@]}"; do
  exe=$build/bench/quorv-tav-bench-$program
  if [[ ! -x $exe ]]; then
    echo "run-all.sh: $exe not found; build the benchmarks first" >&2
    exit 2
  fi
  echo "== $program" >&2
  if ((smoke)); then
    "$exe" "${args[@]}" >"$logs/$program.txt" 2>"$logs/$program.err" || {
      echo "run-all.sh: $program failed:" >&2
      cat "$logs/$program.err" "$logs/$program.txt" >&2
      status=1
    }
  else
    "$exe" "${args[@]}" | tee "$logs/$program.txt" | grep -v '^SUMMARY' || status=1
  fi
  if ! grep -q '^SUMMARY' "$logs/$program.txt"; then
    echo "run-all.sh: $program reported no figures" >&2
    status=1
  fi
done

# The FST rows come from benchmarks that only a build with FST output has.
fst='FST output on'
if ! grep -q '^QUORV_LIBFST_ENABLED:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
  fst='FST output off: no FST rows'
fi

# A smoke run measures too briefly for any figure to mean anything: it shows
# them without their targets and verdicts.
columns=2-
header='area\tfigure\tmeasured\ttarget\tverdict\n'
title="Summary ($(nproc) cores, $fst)"
if ((smoke)); then
  columns=2-4
  header='area\tfigure\tmeasured\n'
  title="Summary ($(nproc) cores, $fst; smoke run: the figures are not judged)"
fi
echo
echo "$title"
{
  printf "$header"
  for program in "${programs[@]}"; do
    grep '^SUMMARY' "$logs/$program.txt" | cut -f"$columns" || true
  done
} | awk -F'\t' '
  { for (i = 1; i <= NF; ++i) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) }
    if (NF > n) n = NF }
  END { for (r = 1; r <= NR; ++r) {
          line = ""
          for (i = 1; i <= n; ++i) line = line sprintf("%-*s  ", w[i], cell[r, i])
          sub(/ +$/, "", line); print line } }'
exit $status
