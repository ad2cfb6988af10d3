#!/usr/bin/env bash
# The shared library exports exactly its entry points and needs nothing but
# the C and C++ runtime (and a sanitizer's runtime in sanitizer builds).
#
# check-exports.sh LIB [--no-constructors CXX WORK_DIR]
# With --no-constructors it also runs no code of its own when loaded: its
# constructor tables (.preinit_array, .init_array, .ctors) hold exactly what
# those of an empty shared library linked by the same compiler CXX hold,
# whatever the toolchain's start-up files put there.
set -euo pipefail
lib=$1
no_constructors=${2:-}

# The total size of the constructor tables of an ELF file.
constructor_bytes() { # file
  local total=0 size
  for size in $(readelf -S -W "$1" | sed 's/^ *\[ *[0-9]*\] *//' |
                awk '$1 == ".preinit_array" || $1 == ".init_array" ||
                     $1 == ".ctors" { print $5 }'); do
    total=$((total + 0x$size))
  done
  echo $total
}

if [ "$no_constructors" = --no-constructors ]; then
  cxx=$3 work=$4
  mkdir -p "$work"
  : >"$work/empty.cpp"
  "$cxx" -shared -fPIC -o "$work/libempty.so" "$work/empty.cpp"
  expected_bytes=$(constructor_bytes "$work/libempty.so")
  actual_bytes=$(constructor_bytes "$lib")
  if [ "$actual_bytes" != "$expected_bytes" ]; then
    echo "static constructors: the constructor tables hold $actual_bytes" \
      "bytes, those of an empty library $expected_bytes"
    exit 1
  fi
fi

expected='_ZN5quorv3tav7runtime25getTavRuntimeAPICallbacksEv
tavRuntimeAllocateInstance
tavRuntimeDeleteInstance
tavRuntimeFlushOutput
tavRuntimeFlushTrace
tavRuntimeGetAPICallbacks
tavRuntimeGetAPIVersion
tavRuntimeGetStateFromModelState
tavRuntimeGetTraceStatus
tavRuntimeOnEval
tavRuntimeOnInitialized
tavRuntimeRestoreCheckpoint
tavRuntimeSaveCheckpoint
tavRuntimeSetTraceEnabled
tavRuntimeSplitTrace'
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
