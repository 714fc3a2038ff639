#!/usr/bin/env bash
# The test command: installs what is missing, builds the test tree (clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, the libFuzzer targets beside
# the test programs on the same libraries), then runs through CTest every
# GoogleTest case, a short run of each fuzz target and the format check of
# every source file.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h|--help)
    cat <<'USAGE'
usage: bash scripts/test.sh

Builds and runs every test of the project:
  1. installs the Debian packages of scripts/packages.txt that are missing (as root);
  2. builds, with clang, ASan and UBSan in build/test, the libraries (once), the tools,
     the GoogleTest programs and the libFuzzer targets;
  3. runs, through CTest, every GoogleTest case (each test program in a few shards),
     each fuzz target for QGX_FUZZ_SECONDS seconds (default 1) and the format check.
The output ends with CTest's summary; the exit status is non-zero when anything failed.

Environment:
  QGX_JOBS=N          build and test jobs (default: the number of processors)
  QGX_FUZZ_SECONDS=N  seconds each fuzz target runs (long runs: bash scripts/fuzz.sh)
USAGE
    exit 0 ;;
  "") ;;
  *) echo "test.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh

jobs="${QGX_JOBS:-$(nproc)}"
# A test tree configured by an older checkout with another compiler starts
# afresh (CMake cannot switch the compiler of a configured tree).
if [ -f build/test/CMakeCache.txt ] &&
  ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' build/test/CMakeCache.txt; then
  rm -rf build/test
fi
cmake --preset test -DQGX_FUZZ_SECONDS="${QGX_FUZZ_SECONDS:-1}" >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs"
