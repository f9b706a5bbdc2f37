#!/usr/bin/env bash
# Cross-builds, for 64-bit Windows, the libraries Quillon uses that Debian has
# no mingw package of: wxWidgets (base and core only), yaml-cpp and
# googletest, each from Debian's own source package (apt-get source). Each
# goes into a prefix of its own in a cache outside the tree, named after its
# version and a key of everything its build depends on, and is built only
# when that prefix is missing, so later runs (CI's included) reuse it.
#
#   scripts/windows-deps.sh              build what is missing, then print
#                                        the prefixes, ;-separated (for
#                                        CMAKE_PREFIX_PATH)
#   scripts/windows-deps.sh --print      print the prefixes, build nothing
#                                        (fails when one is missing)
#
# The cache: QUILLON_WIN_DEPS, or $XDG_CACHE_HOME/quillon/win-deps, or
# ~/.cache/quillon/win-deps. JOBS (default: the processors) parallel jobs.
# A build's log is in the cache beside its prefix (<prefix>.log).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUILLON_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/quillon/win-deps}
jobs=${JOBS:-$(nproc)}
toolchain=$here/cmake/mingw-w64-x86_64.cmake
triple=x86_64-w64-mingw32

print_only=
case ${1:-} in
  "") ;;
  --print) print_only=1 ;;
  *) echo "usage: $0 [--print]" >&2; exit 2 ;;
esac

# The flags each build passes; they are part of the key, so changing one
# builds that dependency again into a new prefix.
wx_flags=(--host=$triple --with-msw --disable-shared --disable-debug_flag
  --with-zlib=sys --without-libpng --without-libjpeg --without-libtiff --without-expat
  --without-liblzma --without-opengl --disable-webview --disable-mediactrl
  --disable-html --disable-xrc --disable-aui --disable-stc --disable-richtext
  --disable-propgrid --disable-ribbon --disable-webrequest --disable-sound
  --disable-htmlhelp --disable-svg --disable-tests
  --with-regex=builtin --disable-precomp-headers)
yaml_flags=(-DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF
  -DYAML_BUILD_SHARED_LIBS=OFF)
gtest_flags=(-DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF)

# The source package's version in the archive (what apt-get source fetches).
source_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2; exit }'
}
compiler_id() {
  "$triple-g++-posix" -dumpfullversion
}
# Version plus a short hash of the flags, the compiler and this script's
# recipe for the dependency (the function's text).
prefix_of() {
  local name=$1 version=$2 recipe=$3
  shift 3
  local key
  key=$(printf '%s\n' "$version" "$(compiler_id)" "$(declare -f "$recipe")" "$@" | sha256sum | cut -c1-12)
  echo "$cache/$name-${version//[:~]/_}-$key"
}

fetch_source() {
  local package=$1 dir=$2
  mkdir -p "$dir"
  (cd "$dir" && apt-get source -qq --download-only "$package" >/dev/null &&
     dpkg-source -x --no-check ./*.dsc src >/dev/null)
  echo "$dir/src"
}

build_wx() {
  local prefix=$1 work=$2 src
  src=$(fetch_source wxwidgets3.2 "$work")
  mkdir -p "$work/build"
  cd "$work/build"
  # No path of this machine in the programs: wx's messages name its source
  # files (__FILE__) by their place in its own tree, and the prefix it
  # would take its data from (none on Windows) is left empty.
  local flags="-O2 -ffile-prefix-map=$src=wxWidgets -ffile-prefix-map=$work=wxWidgets"
  "$src/configure" --prefix="$prefix" "${wx_flags[@]}" CC="$triple-gcc-posix" CXX="$triple-g++-posix" \
    CXXFLAGS="$flags" CFLAGS="$flags"
  sed -i 's|^#define wxINSTALL_PREFIX .*|#define wxINSTALL_PREFIX ""|' lib/wx/include/*/wx/setup.h
  make -j "$jobs"
  make install
}

build_cmake_project() {
  local prefix=$1 work=$2 package=$3 src
  shift 3
  src=$(fetch_source "$package" "$work")
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
  cmake --build "$work/build" -j "$jobs"
  cmake --install "$work/build"
}
build_yaml() { build_cmake_project "$1" "$2" yaml-cpp "${yaml_flags[@]}"; }
build_gtest() { build_cmake_project "$1" "$2" googletest "${gtest_flags[@]}"; }

# Builds into a temporary prefix and moves it into place when all went well,
# so an interrupted build leaves nothing that looks finished.
ensure() {
  local name=$1 package=$2 recipe=$3
  shift 3
  local version prefix
  version=$(source_version "$package")
  [ -n "$version" ] || { echo "windows-deps: no source package $package (deb-src lines missing? scripts/install-deps.sh windows adds them)" >&2; exit 1; }
  prefix=$(prefix_of "$name" "$version" "$recipe" "$@")
  if [ ! -d "$prefix" ]; then
    [ -z "$print_only" ] || { echo "windows-deps: $name is not built ($prefix)" >&2; exit 1; }
    mkdir -p "$cache"
    # Two builds on one machine (two clones, two CI runs) take turns; the
    # second finds the first one's prefix.
    exec 8>"$prefix.lock"
    flock 8
  fi
  if [ ! -d "$prefix" ]; then
    local work
    work=$(mktemp -d "$cache/.work-$name.XXXXXX")
    echo "windows-deps: building $name $version into $prefix (log: $prefix.log)" >&2
    local started=$SECONDS
    # In the background so that errexit holds inside the recipe (a
    # subshell tested by `if` would ignore it and go on after a failure).
    ( "$recipe" "$prefix.partial" "$work" ) >"$prefix.log" 2>&1 &
    if ! wait $!; then
      echo "windows-deps: building $name failed; the end of $prefix.log:" >&2
      tail -30 "$prefix.log" >&2
      rm -rf "$work" "$prefix.partial"
      exit 1
    fi
    rm -rf "$work"
    fix_prefix "$prefix.partial" "$prefix"
    mv "$prefix.partial" "$prefix"
    echo "windows-deps: $name built in $(( SECONDS - started )) s" >&2
  fi
  exec 8>&-
  prefixes+=("$prefix")
}

# wx-config and CMake's package files name the prefix they were installed
# into; they are made to name where the prefix ends up.
fix_prefix() {
  local from=$1 to=$2
  grep -rlIF "$from" "$from" 2>/dev/null | while read -r f; do
    [ -L "$f" ] || sed -i "s|$from|$to|g" "$f"
  done
  # wx-config is a symlink into lib/wx/config; keep it pointing inside.
  find "$from" -type l | while read -r l; do
    target=$(readlink "$l")
    [[ $target != "$from"* ]] || ln -sfn "${target/$from/$to}" "$l"
  done
}

prefixes=()
# The short builds first: the core and its tests need only those.
ensure yaml-cpp yaml-cpp build_yaml "${yaml_flags[@]}"
ensure googletest googletest build_gtest "${gtest_flags[@]}"
ensure wxwidgets wxwidgets3.2 build_wx "${wx_flags[@]}"
(IFS=';'; echo "${prefixes[*]}")
