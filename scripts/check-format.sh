#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format makes
# of it, so that diffs carry no format noise.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
while IFS= read -r file; do
  clang-format-19 --dry-run -Werror "$file" >/dev/null 2>&1 || {
    echo "not formatted: $file (run clang-format-19 -i $file)"
    status=1
  }
done < <(git ls-files '*.c' '*.cpp' '*.h')
exit $status
