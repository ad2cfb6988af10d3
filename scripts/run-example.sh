#!/usr/bin/env bash
# The main job: install what is missing, build, and run the example host, a
# traced model run that writes a VCD file. Only the example host is built.
# What the installation and the build print goes to a log, shown only when
# one of them fails, so that the output is the example's own.
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { scripts/install-deps.sh &&
       cmake --preset default &&
       cmake --build --preset default --target tav-example-host; } \
     >"$log" 2>&1 </dev/null; then
  cat "$log" >&2
  echo "run-example.sh: the build of the example host failed (above)" >&2
  exit 1
fi
build/examples/tav-example-host "$@"
