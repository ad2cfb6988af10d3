#!/usr/bin/env bash
# Installs the runtime the way a user does and builds two hosts against the
# installed files alone: the minimal host through the CMake package (C++),
# the callback-table host through pkg-config (C99). Both run a traced
# counter; their standard output and VCD file are compared whole. The
# licences and the FST flags of both packages are checked too.
#
# check-installed-runtime.sh tree|deb BUILD_DIR WORK_DIR LIBDIR VERSION
#   tree: cmake --install BUILD_DIR --prefix WORK_DIR/prefix
#   deb:  cpack -G DEB, then the two packages' control fields and contents,
#         lintian on both, their files extracted with dpkg -x, and (as root)
#         dpkg --install into a temporary root
# The compilers, the generator and the build type of BUILD_DIR come from
# CC, CXX, CMAKE_GENERATOR and BUILD_TYPE; FST_ENABLED (ON or OFF) says
# whether it writes FST files.
set -euo pipefail
mode=$1 build=$2 work=$3 libdir=$4 version=$5
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
soversion=${version%.*}
config=$(echo "${BUILD_TYPE:-noconfig}" | tr A-Z a-z)
runtime_package=libquorvtavjitruntime$soversion
development_package=libquorvtavjitruntime-dev
case ${FST_ENABLED:-} in
ON) pc_fst=yes ;;
OFF) pc_fst=no ;;
*) echo "FAIL: FST_ENABLED is '${FST_ENABLED:-}', not ON or OFF" >&2; exit 1 ;;
esac

fail() { echo "FAIL: $*" >&2; exit 1; }
# Compares a file with the expected text, showing the difference.
expect_file() { # expected-text file what
  diff -u <(printf '%s\n' "$1") "$2" >&2 || fail "$3 differs"
}

rm -rf "$work"
mkdir -p "$work"

# What an installation holds, relative to its prefix, in its two parts: the
# library with its SONAME link; the header, the .so link, the CMake package
# and the pkg-config file. Each has its licences and changelog, and nothing
# else is installed (no internal static libraries, no tests).
runtime_files="$libdir/libQUORVTavJITRuntime.so.$soversion -> libQUORVTavJITRuntime.so.$version
$libdir/libQUORVTavJITRuntime.so.$version
share/doc/$runtime_package/changelog.gz
share/doc/$runtime_package/copyright"
# The FST build links zlib in, which the package tells lintian.
if [ "$FST_ENABLED" = ON ]; then
  runtime_files+="
share/lintian/overrides/$runtime_package"
fi
development_files="include/quorv/TavRuntime.h
$libdir/cmake/QUORVTavRuntime/QUORVTavRuntimeConfig.cmake
$libdir/cmake/QUORVTavRuntime/QUORVTavRuntimeConfigVersion.cmake
$libdir/cmake/QUORVTavRuntime/QUORVTavRuntimeTargets-$config.cmake
$libdir/cmake/QUORVTavRuntime/QUORVTavRuntimeTargets.cmake
$libdir/libQUORVTavJITRuntime.so -> libQUORVTavJITRuntime.so.$soversion
$libdir/pkgconfig/quorv-tav-runtime.pc
share/doc/$development_package/changelog.gz
share/doc/$development_package/copyright"
expected_files=$(printf '%s\n%s\n' "$runtime_files" "$development_files" |
                 LC_ALL=C sort)

# The licences of the code in this build: the project's, LLVM Support's, and
# in the FST build those of the FST writer, its compressors and zlib. Both
# parts carry the same copyright file and the changelog of this version.
check_docs() { # tree
  local doc=$1/share/doc notice
  cmp "$doc/$runtime_package/copyright" \
    "$doc/$development_package/copyright" || fail "copyright files differ"
  [[ $(cat "$doc/$runtime_package/copyright") == \
     *"$(cat "$source/LICENSE")"* ]] || fail "copyright lacks LICENSE"
  for notice in LLVM-Support FST-writer LZ4 FastLZ zlib; do
    local text carried=yes
    text=$(cat "$source/licenses/$notice.txt")
    [[ $(cat "$doc/$runtime_package/copyright") == *"$text"* ]] || carried=no
    if [ $notice = LLVM-Support ] || [ "$FST_ENABLED" = ON ]; then
      [ $carried = yes ] || fail "copyright lacks licenses/$notice.txt"
    else
      [ $carried = no ] || fail "copyright names $notice, not in this build"
    fi
  done
  local package
  for package in $runtime_package $development_package; do
    [ "$(gzip -dc "$doc/$package/changelog.gz" | sed -n 1p)" = \
      "quorv-tav-runtime ($version) unstable; urgency=medium" ] ||
      fail "changelog of $package"
  done
}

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
  # The package's FST flag, as a project reads it.
  mkdir -p "$work/fst-probe"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.20)' \
    'project(FSTProbe LANGUAGES CXX)' \
    'find_package(QUORVTavRuntime 0.1 CONFIG REQUIRED)' \
    'message(STATUS "FST=${QUORVTavRuntime_FST_ENABLED}")' \
    >"$work/fst-probe/CMakeLists.txt"
  [ "$(cmake -S "$work/fst-probe" -B "$work/fst-probe/build" \
       -G "$CMAKE_GENERATOR" -DCMAKE_CXX_COMPILER="$CXX" \
       -DCMAKE_PREFIX_PATH="$tree" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
       -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF |
       sed -n 's/^-- FST=//p')" = \
    "$FST_ENABLED" ] || fail "QUORVTavRuntime_FST_ENABLED"
  # Whole outputs are searched: grep -q in a pipe may end the writer early,
  # and under pipefail its broken pipe fails the check.
  local loaded
  loaded=$(ldd "$work/cmake-host/minimal-host")
  [[ $loaded == *"libQUORVTavJITRuntime.so.$soversion => $lib/"* ]] ||
    fail "minimal-host does not load the installed library: $loaded"
  mkdir -p "$work/run-cmake"
  out=$(cd "$work/run-cmake" &&
        "$work/cmake-host/minimal-host" "vcd;debug;traceFile=counter.vcd")
  expect_file "$(cat "$here/minimal-host.stdout")" <(echo "$out") \
    "standard output of minimal-host"
  expect_file "$expected_vcd" "$work/run-cmake/counter.vcd" \
    "VCD file of minimal-host"

  # C through pkg-config, which sees only this installation. The file names
  # the installation relative to its own place, wherever that is.
  local flags include link
  flags=$(PKG_CONFIG_LIBDIR=$lib/pkgconfig \
          PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
          pkg-config --cflags --libs quorv-tav-runtime)
  flags=$(echo $flags)
  [[ $flags =~ ^-I([^ ]*)\ -L([^ ]*)\ -lQUORVTavJITRuntime$ ]] ||
    fail "pkg-config flags: $flags"
  include=$(realpath "${BASH_REMATCH[1]}") link=$(realpath "${BASH_REMATCH[2]}")
  [ "$include" = "$(realpath "$tree/include")" ] ||
    fail "pkg-config include directory: $include"
  [ "$link" = "$(realpath "$lib")" ] || fail "pkg-config library directory: $link"
  [ "$(PKG_CONFIG_LIBDIR=$lib/pkgconfig pkg-config --modversion \
       quorv-tav-runtime)" = "$version" ] || fail "pkg-config version"
  [ "$(PKG_CONFIG_LIBDIR=$lib/pkgconfig pkg-config --variable=fst \
       quorv-tav-runtime)" = "$pc_fst" ] || fail "pkg-config variable fst"
  "$CC" -std=c99 -pedantic-errors -Wall -Wextra -Werror \
    "$here/pkgconfig-host/callback_host.c" -Wl,--as-needed $flags \
    -o "$work/callback-host"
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
  check_docs "$work/prefix"
  build_and_run_hosts "" "$work/prefix"
  # The README's minimal host is this test's host, word for word.
  expect_file "$(cat "$here/cmake-host/minimal_host.cpp")" \
    <(sed -n '/^```cpp$/,/^```$/{/^```/d;p}' "$here/../../README.md") \
    "minimal host in README.md"
  ;;
deb)
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" \
    >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack"; }
  arch=$(dpkg --print-architecture)
  runtime_deb=$work/cpack/${runtime_package}_${version}_$arch.deb
  development_deb=$work/cpack/${development_package}_${version}_$arch.deb
  [ -f "$runtime_deb" ] && [ -f "$development_deb" ] ||
    fail "packages missing in $work/cpack: $(ls "$work/cpack")"
  expect_file "Package: $runtime_package
Version: $version
Architecture: $arch
Section: libs" <(dpkg-deb -f "$runtime_deb" Package Version Architecture Section) \
    "control fields of $runtime_package"
  expect_file "Package: $development_package
Version: $version
Architecture: $arch
Section: libdevel
Depends: $runtime_package (= $version)" \
    <(dpkg-deb -f "$development_deb" Package Version Architecture Section \
      Depends) "control fields of $development_package"
  depends=$(dpkg-deb -f "$runtime_deb" Depends)
  for dependency in libc6 libstdc++6; do
    [[ ", $depends," == *", $dependency "* ]] ||
      fail "Depends lacks $dependency: $depends"
  done
  [[ $depends != *llvm* && $depends != *zlib* ]] ||
    fail "Depends names LLVM or zlib: $depends"
  maintainer=$(dpkg-deb -f "$runtime_deb" Maintainer)
  [[ $maintainer == ?*" <"?*@?*">" && $maintainer != *localhost* ]] ||
    fail "Maintainer: $maintainer"

  package_contents() { # deb
    dpkg --contents "$1" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; print }' |
      sed 's/^ *\.\/usr\///; /\/$/d; /^$/d' | LC_ALL=C sort
  }
  expect_file "$runtime_files" <(package_contents "$runtime_deb") \
    "contents of $runtime_package"
  expect_file "$development_files" <(package_contents "$development_deb") \
    "contents of $development_package"

  # Debian's own checks of both packages: no errors.
  command -v lintian >/dev/null ||
    fail "lintian missing (scripts/install-deps.sh installs it)"
  lintian --allow-root --tag-display-limit 0 --fail-on error \
    "$runtime_deb" "$development_deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian"; }

  dpkg -x "$runtime_deb" "$work/root"
  dpkg -x "$development_deb" "$work/root"
  check_docs "$work/root/usr"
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
      --install "$runtime_deb" "$development_deb" \
      >"$work/dpkg-install.log" 2>&1 || { show_dpkg_log; fail "dpkg --install"; }
    for package in $runtime_package $development_package; do
      [ "$(dpkg --root="$dpkgroot" -s $package |
           sed -n 's/^Status: //p')" = "install ok installed" ] ||
        fail "$package not installed"
    done
    [[ $(ldconfig -p -C "$dpkgroot/etc/ld.so.cache") == \
       *"libQUORVTavJITRuntime.so.$soversion "* ]] ||
      fail "library missing from the root's linker cache"
    PATH=$work/bin:$PATH dpkg --root="$dpkgroot" --force-script-chrootless \
      --purge $development_package $runtime_package \
      >>"$work/dpkg-install.log" 2>&1 ||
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
