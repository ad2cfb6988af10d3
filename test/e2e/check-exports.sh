#!/usr/bin/env bash
# The shared library exports exactly its entry points and needs nothing but
# the C and C++ runtime (and a sanitizer's runtime in sanitizer builds).
# With --no-constructors it also runs no code of its own when loaded: the one
# .init_array entry is the C runtime's frame_dummy.
set -euo pipefail
lib=$1
no_constructors=${2:-}

if [ "$no_constructors" = --no-constructors ]; then
  init_array=$(readelf -S -W "$lib" |
    sed -n 's/.*\.init_array  *INIT_ARRAY  *[0-9a-f]*  *[0-9a-f]*  *\([0-9a-f]*\) .*/\1/p')
  if [ "$init_array" != 000008 ]; then
    echo "static constructors: .init_array holds 0x${init_array:-0} bytes"
    exit 1
  fi
fi

expected='_ZN5quorv3tav7runtime25getTavRuntimeAPICallbacksEv
tavRuntimeAllocateInstance
tavRuntimeDeleteInstance
tavRuntimeGetAPIVersion
tavRuntimeGetStateFromModelState
tavRuntimeOnEval
tavRuntimeOnInitialized'
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

status=0
while read -r needed; do
  case "$needed" in
    libstdc++.so.*|libm.so.*|libgcc_s.so.*|libc.so.*|ld-linux-x86-64.so.*) ;;
    libasan.so.*|libubsan.so.*|libtsan.so.*) ;;
    *) echo "unexpected NEEDED entry: $needed"; status=1 ;;
  esac
done < <(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
exit $status
