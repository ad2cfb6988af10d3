#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the benchmarks
# need and this Debian machine does not have yet.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  clang-format-19                  # the format of the LLVM release we build with
  llvm-19-dev llvm-19              # Support library, lli for the JIT test
  clang-19 libclang-rt-19-dev      # fuzzers
  libgtest-dev libgmock-dev libbenchmark-dev
  gtkwave                          # an independent VCD reader for the tests
  verilator zlib1g-dev patch       # sources of the FST writer, its zlib, and the
                                   # tool that applies our change to them
  binutils                         # nm, readelf
  dpkg-dev                         # dpkg-shlibdeps for the Debian packages
  lintian                          # Debian's checks of the packages
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
