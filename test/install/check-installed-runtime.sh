#!/usr/bin/env bash
# Builds hosts against the runtime in each way the host guide shows and
# runs them: the minimal host through the CMake package (C++), the
# callback-table host and the guide's C host through pkg-config (C99). They
# run a traced counter; their standard output and VCD file are compared
# whole. Installations and packages also have their files, licences, guides
# and FST flags checked.
#
# check-installed-runtime.sh build|tree|deb BUILD_DIR WORK_DIR LIBDIR VERSION
#   build: the build tree BUILD_DIR itself, whose library is in LIBDIR (an
#          absolute path): its CMake package and pkg-config file, and the
#          sources added to a host's build with add_subdirectory
#   tree:  cmake --install BUILD_DIR --prefix WORK_DIR/prefix
#   deb:   cpack -G DEB, then the two packages' control fields and contents,
#          lintian on both, their files extracted with dpkg -x, and (as
#          root) dpkg --install into a temporary root
# LIBDIR is otherwise the installation's library directory below its
# prefix. The compilers, the generator and the build type of BUILD_DIR come
# from CC, CXX, CMAKE_GENERATOR and BUILD_TYPE; FST_ENABLED (ON or OFF) says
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
# library with its SONAME link; the header, the .so link, the CMake package,
# the pkg-config file and the user documentation (the README and the
# guides, in the places that keep their links). Each has its licences and
# changelog, and nothing else is installed (no internal static libraries,
# no tests).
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
share/doc/$development_package/README.md
share/doc/$development_package/changelog.gz
share/doc/$development_package/copyright
share/doc/$development_package/docs/HostGuide.md
share/doc/$development_package/docs/ModelCompilerGuide.md"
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
  local guide
  for guide in README.md docs/HostGuide.md docs/ModelCompilerGuide.md; do
    cmp "$source/$guide" "$doc/$development_package/$guide" ||
      fail "installed $guide differs from the source's"
  done
}

list_tree() { # root
  (cd "$1" && find . \( -type f -o -type l \) -printf '%P%l\n' |
    sed 's/\(\.so[.0-9]*\)\(libQUORV\)/\1 -> \2/' | LC_ALL=C sort)
}

# Both hosts trace the same model through the same steps, so they write
# the same file.
expected_vcd=$(cat "$here/counter.vcd")
# No package registry, so that only the package under test can be found.
cmake_configure=(cmake -G "$CMAKE_GENERATOR" -DCMAKE_CXX_COMPILER="$CXX"
                 -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
                 -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)

# Runs the minimal host built in BUILD, which must load the library in
# LIBRARY_DIR, and compares its output and trace.
run_minimal_host() { # build library-dir
  local build=$1 library=$2 out loaded
  # Whole outputs are searched: grep -q in a pipe may end the writer early,
  # and under pipefail its broken pipe fails the check.
  loaded=$(ldd "$build/minimal-host")
  [[ $loaded == *"libQUORVTavJITRuntime.so.$soversion => $library/"* ]] ||
    fail "minimal-host of $build does not load $library: $loaded"
  rm -rf "$build/run"
  mkdir -p "$build/run"
  out=$(cd "$build/run" &&
        "$build/minimal-host" "vcd;debug;traceFile=counter.vcd")
  expect_file "$(cat "$here/minimal-host.stdout")" <(echo "$out") \
    "standard output of minimal-host of $build"
  expect_file "$expected_vcd" "$build/run/counter.vcd" \
    "VCD file of minimal-host of $build"
}

# The minimal host through the CMake package that CMAKE_PREFIX_PATH=SEARCH
# must find in PACKAGE_DIR, with the library in LIBRARY_DIR.
check_cmake_package() { # search package-dir library-dir
  local search=$1 package=$2 library=$3
  "${cmake_configure[@]}" -S "$here/cmake-host" -B "$work/cmake-host" \
    -DCMAKE_PREFIX_PATH="$search" >/dev/null
  grep -qxF "QUORVTavRuntime_DIR:PATH=$package" \
    "$work/cmake-host/CMakeCache.txt" || fail "package not found in $search"
  cmake --build "$work/cmake-host" >/dev/null
  run_minimal_host "$work/cmake-host" "$library"
  # The package's FST flag, as a project reads it.
  mkdir -p "$work/fst-probe"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.20)' \
    'project(FSTProbe LANGUAGES CXX)' \
    'find_package(QUORVTavRuntime 0.1 CONFIG REQUIRED)' \
    'message(STATUS "FST=${QUORVTavRuntime_FST_ENABLED}")' \
    >"$work/fst-probe/CMakeLists.txt"
  [ "$("${cmake_configure[@]}" -S "$work/fst-probe" -B "$work/fst-probe/build" \
       -DCMAKE_PREFIX_PATH="$search" | sed -n 's/^-- FST=//p')" = \
    "$FST_ENABLED" ] || fail "QUORVTavRuntime_FST_ENABLED"
  rm -rf "$work/cmake-host" "$work/fst-probe"
}

# A line of the host guide's code, which must be there as it is given.
guide_line() { # line
  grep -qxF "    $1" "$source/docs/HostGuide.md" ||
    fail "the host guide lacks the line: $1"
}

# The C hosts through the pkg-config file in PC_DIR, whose flags must name
# INCLUDE_DIR and LIBRARY_DIR once the pkg-config arguments ARGS... are
# given (the prefix of an extracted package). The callback-table host is
# built as strictly as possible and run with LD_LIBRARY_PATH; the guide's C
# host is built with the guide's line, given as LINE, and run as the guide
# runs it.
check_pkgconfig() { # pc-dir include-dir library-dir line args...
  local pcdir=$1 include=$2 library=$3 line=$4 flags out
  shift 4
  local pc=(env PKG_CONFIG_LIBDIR="$pcdir" pkg-config "$@")
  flags=$(PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
          "${pc[@]}" --cflags --libs quorv-tav-runtime)
  flags=$(echo $flags)
  [[ $flags =~ ^-I([^ ]*)\ -L([^ ]*)\ -lQUORVTavJITRuntime$ ]] ||
    fail "pkg-config flags: $flags"
  [ "$(realpath "${BASH_REMATCH[1]}")" = "$(realpath "$include")" ] ||
    fail "pkg-config include directory: ${BASH_REMATCH[1]}, not $include"
  [ "$(realpath "${BASH_REMATCH[2]}")" = "$(realpath "$library")" ] ||
    fail "pkg-config library directory: ${BASH_REMATCH[2]}, not $library"
  [ "$("${pc[@]}" --modversion quorv-tav-runtime)" = "$version" ] ||
    fail "pkg-config version"
  [ "$("${pc[@]}" --variable=fst quorv-tav-runtime)" = "$pc_fst" ] ||
    fail "pkg-config variable fst"

  rm -rf "$work/pkgconfig-host"
  mkdir -p "$work/pkgconfig-host/run-c" "$work/pkgconfig-host/run-guide"
  "$CC" -std=c99 -pedantic-errors -Wall -Wextra -Werror \
    "$here/pkgconfig-host/callback_host.c" -Wl,--as-needed $flags \
    -o "$work/pkgconfig-host/callback-host"
  out=$(cd "$work/pkgconfig-host/run-c" && LD_LIBRARY_PATH=$library \
        ../callback-host "vcd;traceFile=counter.vcd")
  expect_file "count = 0x04" <(echo "$out") "standard output of callback-host"
  expect_file "$expected_vcd" "$work/pkgconfig-host/run-c/counter.vcd" \
    "VCD file of callback-host"

  # The guide's own line, with cc and pkg-config standing for the compiler
  # under test and the pkg-config call above.
  guide_line "$line"
  local guide=$work/pkgconfig-host/run-guide
  awk '/^### From C$/ { inSection = 1 }
       inSection && /^```c$/ { inBlock = 1; next }
       inBlock && /^```$/ { exit }
       inBlock { print }' "$source/docs/HostGuide.md" >"$guide/host.c"
  [ -s "$guide/host.c" ] || fail "no C host in the host guide's From C"
  (
    cd "$guide"
    cc() { "$CC" "$@"; }
    pkg-config() { "${pc[@]}" "$@"; }
    eval "$line"
  ) || fail "the guide's line fails: $line"
  if [[ $line == *-rpath* ]]; then
    out=$(cd "$guide" && ./host)
  else
    out=$(cd "$guide" && LD_LIBRARY_PATH=$library ./host)
  fi
  expect_file "trace: $(realpath "$guide")/c_counter_0.vcd" <(echo "$out") \
    "standard output of the guide's C host"
  rm -rf "$work/pkgconfig-host"
}

# The pkg-config file of an installation: the prefix that it names.
check_pkgconfig_prefix() { # pc-dir prefix
  [ "$(PKG_CONFIG_LIBDIR=$1 pkg-config --variable=prefix \
       quorv-tav-runtime)" = "$2" ] ||
    fail "pkg-config prefix is not $2: $(cat "$1/quorv-tav-runtime.pc")"
}

# The SONAME of the library in LIBRARY_DIR.
check_soname() { # library-dir
  [ "$(readelf -d "$1/libQUORVTavJITRuntime.so.$version" |
       sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = \
    "libQUORVTavJITRuntime.so.$soversion" ] || fail "SONAME"
}

# The line that builds the guide's C host where the loader does not look.
rpath_line='cc -std=c99 host.c -o host $(pkg-config --cflags --libs quorv-tav-runtime) -Wl,-rpath,$(pkg-config --variable=libdir quorv-tav-runtime)'

case $mode in
build)
  library=$libdir
  check_soname "$library"
  check_cmake_package "$build" "$build/cmake" "$library"
  check_pkgconfig "$build/pkgconfig" "$source/include" "$library" \
    "$rpath_line"
  # The sources as a subproject of the host, in place of find_package, as
  # the guide shows; only the library is built.
  mkdir -p "$work/subproject"
  sed "s|^find_package(QUORVTavRuntime .*|add_subdirectory($source quorv-tav-runtime)|" \
    "$here/cmake-host/CMakeLists.txt" >"$work/subproject/CMakeLists.txt"
  grep -qF "add_subdirectory($source" "$work/subproject/CMakeLists.txt" ||
    fail "no find_package line in the cmake host to replace"
  cp "$here/cmake-host/minimal_host.cpp" "$work/subproject/"
  "${cmake_configure[@]}" -S "$work/subproject" -B "$work/subproject/build" \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-}" \
    -DQUORV_LIBFST_ENABLED="$FST_ENABLED" >"$work/subproject.log" 2>&1 &&
    cmake --build "$work/subproject/build" >>"$work/subproject.log" 2>&1 ||
    { cat "$work/subproject.log" >&2; fail "add_subdirectory build"; }
  for part in unittests test bench examples fuzz; do
    [ ! -e "$work/subproject/build/quorv-tav-runtime/$part" ] ||
      fail "the subproject builds its $part"
  done
  run_minimal_host "$work/subproject/build" \
    "$work/subproject/build/quorv-tav-runtime/lib"
  # A host that chooses no build type keeps none: the subproject leaves the
  # host's cache alone.
  env -u CMAKE_BUILD_TYPE "${cmake_configure[@]}" -S "$work/subproject" \
    -B "$work/subproject/untyped" -DCMAKE_C_COMPILER="$CC" \
    -DQUORV_LIBFST_ENABLED="$FST_ENABLED" >"$work/untyped.log" 2>&1 ||
    { cat "$work/untyped.log" >&2; fail "add_subdirectory configure"; }
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' \
    "$work/subproject/untyped/CMakeCache.txt")
  [ -z "$build_type" ] ||
    fail "the subproject set the host's CMAKE_BUILD_TYPE to $build_type"
  ;;
tree)
  cmake --install "$build" --prefix "$work/prefix" >/dev/null
  expect_file "$expected_files" <(list_tree "$work/prefix") \
    "installed file list"
  check_docs "$work/prefix"
  check_soname "$work/prefix/$libdir"
  check_cmake_package "$work/prefix" \
    "$work/prefix/$libdir/cmake/QUORVTavRuntime" "$work/prefix/$libdir"
  check_pkgconfig_prefix "$work/prefix/$libdir/pkgconfig" "$work/prefix"
  check_pkgconfig "$work/prefix/$libdir/pkgconfig" "$work/prefix/include" \
    "$work/prefix/$libdir" "$rpath_line"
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
  # The library needs the C and C++ run-time libraries alone, FST or not:
  # LLVM and zlib are linked in.
  depends=$(dpkg-deb -f "$runtime_deb" Depends)
  [ "$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' |
       LC_ALL=C sort | xargs)" = "libc6 libgcc-s1 libstdc++6" ] ||
    fail "Depends names more than libc6, libgcc-s1 and libstdc++6: $depends"
  maintainer=$(dpkg-deb -f "$runtime_deb" Maintainer)
  [[ $maintainer == ?*" <"?*@?*">" && $maintainer != *localhost* ]] ||
    fail "Maintainer: $maintainer"

  # Installed-Size as dpkg-gencontrol counts it: each regular file in KiB,
  # rounded up, and 1 for every directory and link. The library goes into
  # the linker cache through Debian's trigger, with no maintainer script.
  for deb in "$runtime_deb" "$development_deb"; do
    size=$(dpkg-deb -c "$deb" | awk '$6 != "./" {
      s += substr($1, 1, 1) == "-" ? int(($3 + 1023) / 1024) : 1 }
      END { print s }')
    [ "$(dpkg-deb -f "$deb" Installed-Size)" = "$size" ] ||
      fail "Installed-Size of $deb: $(dpkg-deb -f "$deb" Installed-Size), not $size"
    scripts=$(dpkg-deb -I "$deb" | awk '$4 ~ /^(pre|post)(inst|rm)$/ { print $4 }')
    [ -z "$scripts" ] || fail "maintainer scripts in $deb: $scripts"
  done
  [ "$(dpkg-deb -I "$runtime_deb" triggers)" = "activate-noawait ldconfig" ] ||
    fail "the ldconfig trigger of $runtime_package"

  package_contents() { # deb
    dpkg --contents "$1" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; print }' |
      sed 's/^ *\.\/usr\///; /\/$/d; /^$/d' | LC_ALL=C sort
  }
  expect_file "$runtime_files" <(package_contents "$runtime_deb") \
    "contents of $runtime_package"
  expect_file "$development_files" <(package_contents "$development_deb") \
    "contents of $development_package"

  # Debian's own checks of both packages: no errors, and not the warning of
  # a library package that calls ldconfig itself.
  command -v lintian >/dev/null ||
    fail "lintian missing (scripts/install-deps.sh installs it)"
  lintian --allow-root --tag-display-limit 0 --fail-on error \
    "$runtime_deb" "$development_deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian"; }
  if grep -q maintscript-calls-ldconfig "$work/lintian.log"; then
    cat "$work/lintian.log" >&2
    fail "lintian: maintscript-calls-ldconfig"
  fi

  dpkg -x "$runtime_deb" "$work/root"
  dpkg -x "$development_deb" "$work/root"
  check_docs "$work/root/usr"
  check_soname "$work/root/usr/$libdir"
  # Unpacked elsewhere than /usr, the package is found through its place,
  # and its pkg-config file through its prefix, which is /usr.
  check_cmake_package "$work/root/usr" \
    "$work/root/usr/$libdir/cmake/QUORVTavRuntime" "$work/root/usr/$libdir"
  check_pkgconfig_prefix "$work/root/usr/$libdir/pkgconfig" /usr
  [ "$(PKG_CONFIG_LIBDIR=$work/root/usr/$libdir/pkgconfig \
       PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
       pkg-config --cflags --libs quorv-tav-runtime | xargs)" = \
    "-I/usr/include -L/usr/$libdir -lQUORVTavJITRuntime" ] ||
    fail "flags of the package's pkg-config file"
  check_pkgconfig "$work/root/usr/$libdir/pkgconfig" "$work/root/usr/include" \
    "$work/root/usr/$libdir" \
    'cc -std=c99 host.c -o host $(pkg-config --cflags --libs quorv-tav-runtime)' \
    --define-variable=prefix="$work/root/usr"

  # A real installation into an empty root, whose package database is a copy
  # of this machine's, so that dependencies are checked against what is
  # installed here. The owner of the ldconfig trigger, libc-bin, is this
  # machine's too: its interest and its postinst, which runs ldconfig on the
  # root when the package triggers it.
  if [ "$(id -u)" = 0 ]; then
    dpkgroot=$work/dpkg-root
    # The copied database has no file lists, which dpkg mentions for every
    # package; those lines say nothing about this package.
    show_dpkg_log() {
      grep -v "^dpkg: warning: files list file for package" \
        "$work/dpkg-install.log" >&2
    }
    mkdir -p "$dpkgroot/var/lib/dpkg/info" "$dpkgroot/var/lib/dpkg/updates" \
      "$dpkgroot/var/lib/dpkg/triggers" "$dpkgroot/etc"
    cp /var/lib/dpkg/status "$dpkgroot/var/lib/dpkg/status"
    touch "$dpkgroot/var/lib/dpkg/available"
    cp /var/lib/dpkg/triggers/ldconfig "$dpkgroot/var/lib/dpkg/triggers/"
    cp /var/lib/dpkg/info/libc-bin.postinst "$dpkgroot/var/lib/dpkg/info/"
    dpkg --root="$dpkgroot" --force-script-chrootless \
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
    dpkg --root="$dpkgroot" --force-script-chrootless \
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
