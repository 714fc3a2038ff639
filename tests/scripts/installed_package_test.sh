#!/bin/bash
# The getting-started program built from an installed tree, as a game maker
# builds it: the development install into a folder of the build tree, then
# the program through find_package(qgx) and through pkg-config, each run on
# the headless window backend and the null sound output. Each run must exit
# with 0 and print nothing.
#
#   installed_package_test.sh BUILD_TREE REPO_ROOT CXX_COMPILER
set -u
if [ $# -ne 3 ]; then
  echo "usage: installed_package_test.sh BUILD_TREE REPO_ROOT CXX_COMPILER" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 1
repo=$(cd "$2" && pwd) || exit 1
cxx=$3
example="$repo/examples/getting_started"
work="$build/installed-package-test"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "installed package: $*" >&2
  exit 1
}

# Runs the program for a moment; it must succeed and print nothing.
run() {
  local program=$1
  QGX_WINDOW_BACKEND=headless QGX_AUDIO_BACKEND=null LSAN_OPTIONS=print_suppressions=0 \
    "$program" "$example/picture.png" 0.3 >"$work/run.log" 2>&1 ||
    { cat "$work/run.log" >&2; fail "$program failed"; }
  [ ! -s "$work/run.log" ] || { cat "$work/run.log" >&2; fail "$program printed something"; }
}

cmake --install "$build" --prefix "$work/prefix" --component development >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install --component development"; }
for file in include/qgx/common/sprite/mglx_window_sprite.h lib/cmake/qgx/qgxConfig.cmake \
            lib/pkgconfig/qgx-sprite.pc lib/libqgx_sprite.a; do
  [ -e "$work/prefix/$file" ] || fail "$file is not installed"
done

# Through find_package(qgx), with the example's own CMakeLists.txt.
cmake -S "$example" -B "$work/cmake" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; fail "the example does not configure"; }
cmake --build "$work/cmake" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "the example does not build through find_package"; }
run "$work/cmake/getting_started"

# Through pkg-config, in one command line.
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs qgx-sprite qgx-codecs) || fail "pkg-config qgx-sprite qgx-codecs"
# shellcheck disable=SC2086
"$cxx" -o "$work/getting_started" "$example/getting_started.cpp" $flags >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "the example does not build through pkg-config"; }
run "$work/getting_started"
