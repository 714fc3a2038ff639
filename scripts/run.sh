#!/usr/bin/env bash
# Builds the release tree and runs the main program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${QGX_JOBS:-$(nproc)}"
if [ -x build/release/Source/patch/quillmere-patch ]; then
  exec build/release/Source/patch/quillmere-patch "$@"
fi
echo "The release tree is built in build/release (libraries, tools and benchmarks)."
