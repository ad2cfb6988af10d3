#!/usr/bin/env bash
# Every C and C++ block of the guides compiles against the public header,
# warning-free; a block with a main function is also linked against the
# library with --as-needed, as Debian's linker does by default, and run in
# a scratch directory, where it must exit with 0.
# Usage: check-snippets.sh CC CXX INCLUDE_DIR LIBRARY DOC...
set -euo pipefail
cc=$1 cxx=$2 include=$3
libdir=$(cd "$(dirname "$4")" && pwd)
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count=0 status=0
for doc in "$@"; do
  # One file per block: <n>.c or <n>.cpp, numbered through all documents.
  awk -v dir="$work" -v first="$count" '
    /^```(c|cpp)$/ { lang = substr($0, 4); n++; file = dir "/" first + n "." lang; next }
    /^```/ { file = ""; next }
    file != "" { print > file }
  ' "$doc"
  blocks=$(awk '/^```(c|cpp)$/ { n++ } END { print n + 0 }' "$doc")
  for ((i = count + 1; i <= count + blocks; ++i)); do
    if [ -f "$work/$i.c" ]; then
      src=$work/$i.c compile=("$cc" -std=c99 -pedantic-errors)
    else
      src=$work/$i.cpp compile=("$cxx" -std=c++17)
    fi
    compile+=(-Wall -Wextra -Werror -I"$include")
    where="$(basename "$doc"), block $((i - count))"
    if ! "${compile[@]}" -c "$src" -o "$work/$i.o"; then
      echo "$where does not compile"
      status=1
      continue
    fi
    grep -q 'int main(' "$src" || continue
    if ! "${compile[@]}" "$work/$i.o" -o "$work/$i.exe" -Wl,--as-needed \
        -L"$libdir" -lQUORVTavJITRuntime -Wl,-rpath,"$libdir"; then
      echo "$where does not link"
      status=1
      continue
    fi
    mkdir "$work/run$i"
    if ! (cd "$work/run$i" && "$work/$i.exe" >"$work/$i.out" 2>&1); then
      echo "$where fails when run:"
      cat "$work/$i.out"
      status=1
    fi
  done
  count=$((count + blocks))
done
if [ "$count" -eq 0 ]; then
  echo "no C or C++ blocks found"
  exit 1
fi
echo "$count blocks checked"
exit $status
