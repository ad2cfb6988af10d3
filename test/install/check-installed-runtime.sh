#!/usr/bin/env bash
# Installs the runtime the way a user does and builds two hosts against the
# installed files alone: the minimal host through the CMake package (C++),
# the callback-table host through pkg-config (C99). Both run a traced
# counter; their standard output and VCD file are compared whole.
#
# check-installed-runtime.sh tree|deb BUILD_DIR WORK_DIR LIBDIR VERSION
#   tree: cmake --install BUILD_DIR --prefix WORK_DIR/prefix
#   deb:  cpack -G DEB, then the package's contents, its files extracted
#         with dpkg -x, and (as root) dpkg --install into a temporary root
# The compilers, the generator and the build type of BUILD_DIR come from
# CC, CXX, CMAKE_GENERATOR and BUILD_TYPE.
set -euo pipefail
mode=$1 build=$2 work=$3 libdir=$4 version=$5
here=$(cd "$(dirname "$0")" && pwd)
soversion=${version%.*}
config=$(echo "${BUILD_TYPE:-noconfig}" | tr A-Z a-z)

fail() { echo "FAIL: $*" >&2; exit 1; }
# Compares a file with the expected text, showing the difference.
expect_file() { # expected-text file what
  diff -u <(printf '%s\n' "$1") "$2" >&2 || fail "$3 differs"
}

rm -rf "$work"
mkdir -p "$work"

# What an installation holds, relative to its prefix: the library with its
# SONAME links, the header, the CMake package and the pkg-config file, and
# nothing else (no internal static libraries, no tests).
expected_files="include/quorv/TavRuntime.h
$libdir/cmake/QUORVTavRuntime/QUORVTavRuntimeConfig.cmake
$libdir/cmake/QUORVTavRuntime/QUORVTavRuntimeConfigVersion.cmake
$libdir/cmake/QUORVTavRuntime/QUORVTavRuntimeTargets-$config.cmake
$libdir/cmake/QUORVTavRuntime/QUORVTavRuntimeTargets.cmake
$libdir/libQUORVTavJITRuntime.so -> libQUORVTavJITRuntime.so.$soversion
$libdir/libQUORVTavJITRuntime.so.$soversion -> libQUORVTavJITRuntime.so.$version
$libdir/libQUORVTavJITRuntime.so.$version
$libdir/pkgconfig/quorv-tav-runtime.pc"

list_tree() { # root
  (cd "$1" && find . \( -type f -o -type l \) -printf '%P%l\n' |
    sed 's/\(\.so[.0-9]*\)\(libQUORV\)/\1 -> \2/' | LC_ALL=C sort)
}

# Both hosts trace the same model through the same steps, so they write
# the same file.
expected_vcd=$(cat "$here/counter.vcd")

# Builds and runs both hosts against the installation whose files lie in
# ROOT/PREFIX and whose pkg-config file names PREFIX (ROOT is empty for an
# installation in place, the extraction directory for a package).
build_and_run_hosts() { # root prefix
  local root=$1 prefix=$2 tree=$1$2 out
  local lib=$tree/$libdir

  [ "$(readelf -d "$lib/libQUORVTavJITRuntime.so.$version" |
       sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = \
    "libQUORVTavJITRuntime.so.$soversion" ] || fail "SONAME"

  # C++ through the CMake package; no package registry, so only the
  # installation can be found.
  cmake -S "$here/cmake-host" -B "$work/cmake-host" -G "$CMAKE_GENERATOR" \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_PREFIX_PATH="$tree" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >/dev/null
  grep -qxF "QUORVTavRuntime_DIR:PATH=$lib/cmake/QUORVTavRuntime" \
    "$work/cmake-host/CMakeCache.txt" || fail "package not found in $tree"
  cmake --build "$work/cmake-host" >/dev/null
  ldd "$work/cmake-host/minimal-host" |
    grep -qF "libQUORVTavJITRuntime.so.$soversion => $lib/" ||
    fail "minimal-host does not load the installed library"
  mkdir -p "$work/run-cmake"
  out=$(cd "$work/run-cmake" &&
        "$work/cmake-host/minimal-host" "vcd;debug;traceFile=counter.vcd")
  expect_file "$(cat "$here/minimal-host.stdout")" <(echo "$out") \
    "standard output of minimal-host"
  expect_file "$expected_vcd" "$work/run-cmake/counter.vcd" \
    "VCD file of minimal-host"

  # C through pkg-config, which sees only this installation.
  local flags
  flags=$(PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root \
          PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
          pkg-config --cflags --libs quorv-tav-runtime)
  flags=$(echo $flags)
  [ "$flags" = "-I$tree/include -L$lib -lQUORVTavJITRuntime" ] ||
    fail "pkg-config flags: $flags"
  [ "$(PKG_CONFIG_LIBDIR=$lib/pkgconfig pkg-config --modversion \
       quorv-tav-runtime)" = "$version" ] || fail "pkg-config version"
  "$CC" -std=c99 -pedantic-errors -Wall -Wextra -Werror \
    "$here/pkgconfig-host/callback_host.c" $flags -o "$work/callback-host"
  mkdir -p "$work/run-c"
  out=$(cd "$work/run-c" && LD_LIBRARY_PATH=$lib \
        "$work/callback-host" "vcd;traceFile=counter.vcd")
  expect_file "count = 0x04" <(echo "$out") "standard output of callback-host"
  expect_file "$expected_vcd" "$work/run-c/counter.vcd" \
    "VCD file of callback-host"
}

case $mode in
tree)
  cmake --install "$build" --prefix "$work/prefix" >/dev/null
  expect_file "$expected_files" <(list_tree "$work/prefix") \
    "installed file list"
  build_and_run_hosts "" "$work/prefix"
  # The README's minimal host is this test's host, word for word.
  expect_file "$(cat "$here/cmake-host/minimal_host.cpp")" \
    <(sed -n '/^```cpp$/,/^```$/{/^```/d;p}' "$here/../../README.md") \
    "minimal host in README.md"
  ;;
deb)
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" \
    >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack"; }
  deb=$(echo "$work"/cpack/quorv-tav-runtime_"$version"_*.deb)
  [ -f "$deb" ] || fail "no package in $work/cpack"
  arch=$(dpkg --print-architecture)
  expect_file "Package: quorv-tav-runtime
Version: $version
Architecture: $arch" <(dpkg-deb -f "$deb" Package Version Architecture) \
    "package control fields"
  depends=$(dpkg-deb -f "$deb" Depends)
  for dependency in libc6 libstdc++6; do
    [[ ", $depends," == *", $dependency "* ]] ||
      fail "Depends lacks $dependency: $depends"
  done
  [[ $depends != *llvm* ]] || fail "Depends names LLVM: $depends"

  contents=$(dpkg --contents "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; print }' |
             sed 's/^ *\.\/usr\///; /\/$/d; /^$/d' | LC_ALL=C sort)
  expect_file "$expected_files" <(echo "$contents") "package contents"

  dpkg -x "$deb" "$work/root"
  build_and_run_hosts "$work/root" /usr

  # A real installation into an empty root, whose package database is a copy
  # of this machine's, so that dependencies are checked against what is
  # installed here. The postinst's ldconfig is pointed at that root.
  if [ "$(id -u)" = 0 ]; then
    dpkgroot=$work/dpkg-root
    # The copied database has no file lists, which dpkg mentions for every
    # package; those lines say nothing about this package.
    show_dpkg_log() {
      grep -v "^dpkg: warning: files list file for package" \
        "$work/dpkg-install.log" >&2
    }
    mkdir -p "$dpkgroot/var/lib/dpkg/info" "$dpkgroot/var/lib/dpkg/updates" \
      "$dpkgroot/etc" "$work/bin"
    cp /var/lib/dpkg/status "$dpkgroot/var/lib/dpkg/status"
    touch "$dpkgroot/var/lib/dpkg/available"
    printf '#!/bin/sh\nexec %s -r "$DPKG_ROOT"\n' "$(command -v ldconfig)" \
      >"$work/bin/ldconfig"
    chmod +x "$work/bin/ldconfig"
    PATH=$work/bin:$PATH dpkg --root="$dpkgroot" --force-script-chrootless \
      --install "$deb" >"$work/dpkg-install.log" 2>&1 ||
      { show_dpkg_log; fail "dpkg --install"; }
    [ "$(dpkg --root="$dpkgroot" -s quorv-tav-runtime |
         sed -n 's/^Status: //p')" = "install ok installed" ] ||
      fail "package not installed"
    ldconfig -p -C "$dpkgroot/etc/ld.so.cache" |
      grep -qF "libQUORVTavJITRuntime.so.$soversion " ||
      fail "library missing from the root's linker cache"
    PATH=$work/bin:$PATH dpkg --root="$dpkgroot" --force-script-chrootless \
      --purge quorv-tav-runtime >>"$work/dpkg-install.log" 2>&1 ||
      { show_dpkg_log; fail "dpkg --purge"; }
    [ -z "$(find "$dpkgroot/usr" -type f 2>/dev/null)" ] ||
      fail "files left after --purge"
  fi
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "PASS: $mode"
