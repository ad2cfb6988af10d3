#!/usr/bin/env bash
# compare-stdout.sh GOLDEN COMMAND [ARGUMENT...]
# Runs the command and passes when it exits with 0, writes nothing on
# standard error and its standard output equals GOLDEN byte for byte.
set -u
golden=$1
shift
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

"$@" >"$out" 2>"$err"
status=$?
failed=0
if [ "$status" -ne 0 ]; then
  echo "exit status $status, expected 0"
  failed=1
fi
if [ -s "$err" ]; then
  echo "unexpected standard error:"
  cat "$err"
  failed=1
fi
if ! cmp -s "$golden" "$out"; then
  echo "standard output differs from $golden (- expected, + actual):"
  diff -u --text "$golden" "$out" | cat -v
  failed=1
fi
exit "$failed"
