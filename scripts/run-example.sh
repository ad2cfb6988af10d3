#!/usr/bin/env bash
# The main job: install what is missing, build, and run the example host, a
# traced model run that writes a VCD file. Only the example host is built.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target tav-example-host
build/examples/tav-example-host "$@"
