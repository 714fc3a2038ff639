#!/bin/bash
# The development install as a game maker uses it, installed once into a
# folder of the build tree (a prefix other than the configured one):
#   1. every library of the build is there: its archive, its CMake target and
#      its pkg-config file;
#   2. one small program, linked against every CMake target and, through
#      pkg-config, against every name (each archive whole, so that every
#      object's needs are resolved); each run prints the folders searched for
#      the backend modules, which must hold the one this install put them
#      into. Each pkg-config name alone: every symbol its library needs from
#      another installed library must come from one that name's --libs give
#      (read from the archives' symbol tables);
#   3. the getting-started program through find_package(qgx) and through
#      pkg-config, each run on the headless window backend and the null
#      sound output;
#   4. the same programs under Xvfb with no window backend chosen: they must
#      find the X11 module of this install (no headless fallback). Skipped,
#      with a message, when Xvfb is not installed.
# Each run must exit with 0 and print nothing (besides what step 2 prints).
#
#   installed_package_test.sh BUILD_TREE REPO_ROOT CXX_COMPILER LIBRARIES
#
# LIBRARIES: the installed libraries' targets, separated by ";"
# (qgx_platform;qgx_core;...).
set -u
if [ $# -ne 4 ]; then
  echo "usage: installed_package_test.sh BUILD_TREE REPO_ROOT CXX_COMPILER LIBRARIES" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 1
repo=$(cd "$2" && pwd) || exit 1
cxx=$3
IFS=';' read -r -a libraries <<<"$4"
example="$repo/examples/getting_started"
work="$build/installed-package-test"
prefix="$work/prefix"
xvfb=""
rm -rf "$work"
mkdir -p "$work"
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "installed package: $*" >&2
  exit 1
}

# lld where it is installed: the probe programs are large, and lld links
# them in a fraction of the default linker's time.
# Each link uses one thread: two of them run at a time.
lld=""
if command -v ld.lld >/dev/null 2>&1; then
  lld="-fuse-ld=lld -Wl,--threads=1"
fi

# Runs the getting-started program for a moment, on the null sound output
# and with no module folder chosen; it must succeed and print nothing.
# Further arguments are the environment (NAME=VALUE, or NAME to unset it).
run() {
  local program=$1
  shift
  local settings=() unset=(-u QGX_BACKEND_MODULE_DIR) item
  for item in "$@"; do
    if [[ $item == *=* ]]; then settings+=("$item"); else unset+=(-u "$item"); fi
  done
  env "${unset[@]}" QGX_AUDIO_BACKEND=null LSAN_OPTIONS=print_suppressions=0 "${settings[@]}" \
    "$program" "$example/picture.png" 0.3 >"$work/run.log" 2>&1 ||
    { cat "$work/run.log" >&2; fail "$program failed ($*)"; }
  [ ! -s "$work/run.log" ] || { cat "$work/run.log" >&2; fail "$program printed something ($*)"; }
}

cmake --install "$build" --prefix "$prefix" --component development >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install --component development"; }
modules="$prefix/lib/qgx"
for file in include/qgx/common/sprite/mglx_window_sprite.h lib/cmake/qgx/qgxConfig.cmake \
            lib/qgx_backend_module_folder.o lib/qgx/libqgx_platform_x11.so; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
names=()
shorts=()
for library in "${libraries[@]}"; do
  [ -e "$prefix/lib/lib$library.a" ] || fail "lib/lib$library.a is not installed"
  name=${library//_/-}
  [ -e "$prefix/lib/pkgconfig/$name.pc" ] || fail "lib/pkgconfig/$name.pc is not installed"
  names+=("$name")
  shorts+=("${library#qgx_}")
done
[ ${#names[@]} -gt 0 ] || fail "no library named"

# The probe: the backend module folders, one a line.
cat >"$work/probe.cpp" <<'EOF'
#include <cstdio>

#include "platform/core/backend_module.h"

int main() {
    for (const std::string& folder : Platform::BackendModuleFolders()) {
        std::printf("%s\n", folder.c_str());
    }
    return 0;
}
EOF
# A probe's run: status 0, and the folder this install put the modules in
# among those searched.
check_probe() {
  local program=$1 label=$2
  LSAN_OPTIONS=print_suppressions=0 "$program" >"$work/$label.out" 2>&1 ||
    { cat "$work/$label.out" >&2; fail "$label: the probe failed"; }
  grep -qxF "$modules" "$work/$label.out" ||
    { cat "$work/$label.out" >&2; fail "$label: $modules is not among the module folders"; }
}

# Every CMake target in one program.
mkdir -p "$work/every-target"
cp "$work/probe.cpp" "$work/every-target/probe.cpp"
cat >"$work/every-target/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(every_target LANGUAGES CXX)
find_package(qgx REQUIRED)
add_executable(every_target probe.cpp)
set(whole "")
foreach(short IN LISTS QGX_EXPECTED_TARGETS)
  if(NOT TARGET qgx::${short})
    message(FATAL_ERROR "the CMake package has no target qgx::${short}")
  endif()
  list(APPEND whole "$<TARGET_FILE:qgx::${short}>")
endforeach()
target_link_libraries(every_target PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
list(TRANSFORM QGX_EXPECTED_TARGETS PREPEND "qgx::")
target_link_libraries(every_target PRIVATE ${QGX_EXPECTED_TARGETS})
EOF
expected=$(IFS=';'; echo "${shorts[*]}")
cmake -S "$work/every-target" -B "$work/every-target/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_EXE_LINKER_FLAGS="$lld" -DCMAKE_PREFIX_PATH="$prefix" \
  -DQGX_EXPECTED_TARGETS="$expected" >"$work/every-target.log" 2>&1 ||
  { cat "$work/every-target.log" >&2; fail "find_package(qgx) with every target"; }
cmake --build "$work/every-target/build" -j 2 >"$work/every-target.log" 2>&1 ||
  { cat "$work/every-target.log" >&2; fail "a program does not link every CMake target"; }
check_probe "$work/every-target/build/every_target" cmake

# Through pkg-config: one program against every name, each archive whole,
# the rest as the names' --libs give it (the system libraries they name).
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
archives=()
for name in "${names[@]}"; do
  archives+=("$prefix/lib/lib${name//-/_}.a")
done
# shellcheck disable=SC2046
"$cxx" -c -o "$work/probe.o" "$work/probe.cpp" $(pkg-config --cflags "${names[@]}") \
  >"$work/probe.log" 2>&1 || { cat "$work/probe.log" >&2; fail "the probe does not compile"; }
every_libs=$(pkg-config --libs "${names[@]}") || fail "pkg-config --libs of every name"
# shellcheck disable=SC2086
"$cxx" $lld -Wl,--strip-all -o "$work/probe-every" "$work/probe.o" \
  -Wl,--whole-archive "${archives[@]}" -Wl,--no-whole-archive $every_libs \
  >"$work/link-every.log" 2>&1 ||
  { head -n 40 "$work/link-every.log" >&2; fail "every library does not link through pkg-config"; }
check_probe "$work/probe-every" pkg-config
rm -f "$work/probe-every"

# Each pkg-config name alone: every symbol its archive needs that an
# installed library defines must be defined by its own archive or by one of
# the libraries 'pkg-config --libs NAME' gives (a library it needs and does
# not name would leave that symbol undefined in a program linked by name).
# Read from the archives' symbol tables: the same answer as a link of each
# name, without a link each.
symbols="$work/symbols"
mkdir -p "$symbols"
for name in "${names[@]}"; do
  archive="$prefix/lib/lib${name//-/_}.a"
  nm -g --defined-only "$archive" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u \
    >"$symbols/$name.def"
  nm -g -u "$archive" 2>/dev/null | awk 'NF == 2 && $1 == "U" { print $2 }' | sort -u \
    >"$symbols/$name.undef"
  sed "s/\$/ $name/" "$symbols/$name.def" >>"$symbols/owners"
done
sort -u "$symbols"/*.def >"$symbols/installed.def"
for name in "${names[@]}"; do
  libs=$(pkg-config --libs "$name") || fail "pkg-config --libs $name"
  cp "$symbols/$name.def" "$symbols/closure"
  for flag in $libs; do
    case $flag in
      -lqgx_*) other=${flag#-l}; other=${other//_/-}
               [ -e "$symbols/$other.def" ] && cat "$symbols/$other.def" >>"$symbols/closure" ;;
    esac
  done
  sort -u -o "$symbols/closure" "$symbols/closure"
  comm -23 "$symbols/$name.undef" "$symbols/closure" | comm -12 - "$symbols/installed.def" \
    >"$symbols/missing"
  if [ -s "$symbols/missing" ]; then
    owners=$(head -n 200 "$symbols/missing" | while read -r symbol; do
      awk -v s="$symbol" '$1 == s { print $2; exit }' "$symbols/owners"; done |
      sort -u | tr '\n' ' ')
    head -n 5 "$symbols/missing" | c++filt >&2
    fail "$name: $(wc -l <"$symbols/missing") symbol(s) its library needs come from $owners" \
      "which 'pkg-config --libs $name' does not give"
  fi
done

# The getting-started program through find_package(qgx), with the example's
# own CMakeLists.txt.
cmake -S "$example" -B "$work/cmake" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_EXE_LINKER_FLAGS="$lld" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "the example does not configure"; }
cmake --build "$work/cmake" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "the example does not build through find_package"; }
run "$work/cmake/getting_started" QGX_WINDOW_BACKEND=headless

# Through pkg-config, in one command line.
flags=$(pkg-config --cflags --libs qgx-sprite qgx-codecs) || fail "pkg-config qgx-sprite qgx-codecs"
# shellcheck disable=SC2086
"$cxx" $lld -o "$work/getting_started" "$example/getting_started.cpp" $flags \
  >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "the example does not build through pkg-config"; }
run "$work/getting_started" QGX_WINDOW_BACKEND=headless

# Under X11: the window backend is chosen by DISPLAY alone, so a program
# that could not find the X11 module would fall back to headless windows
# and say so.
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "installed package: Xvfb is not installed: the run under X11 is skipped"
  exit 0
fi
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
  sleep 0.1
done
display=$(head -n 1 "$work/display")
[ -n "$display" ] || fail "Xvfb gave no display"
for program in "$work/cmake/getting_started" "$work/getting_started"; do
  run "$program" QGX_WINDOW_BACKEND DISPLAY=":$display"
done
