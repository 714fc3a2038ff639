#!/usr/bin/env bash
# Builds the test tree (ASan + UBSan) and the fuzz tree (clang, libFuzzer),
# then runs every test, with a short run of each fuzz target, through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs="${QGX_JOBS:-$(nproc)}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
cmake --preset test -DQGX_FUZZ_BINARY_DIR="$PWD/build/fuzz" >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs"
