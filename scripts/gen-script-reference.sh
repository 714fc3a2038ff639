#!/usr/bin/env bash
# Writes the script class reference (docs/script-reference/) again: builds
# qgx-script-reference in a build tree and lets it write the pages from the
# class tables. The test command's script_reference_is_current fails until
# the committed pages are what this writes.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: bash scripts/gen-script-reference.sh [--tree test|release]

Builds qgx-script-reference in build/<tree> (default: test; the tree is
configured with its preset when it is not yet) and writes docs/script-reference/
anew from the registered class tables of the script machine. Commit the pages
it changes. QGX_JOBS sets the build's jobs (default 2).
USAGE
}

tree=test
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --tree)
      [ $# -ge 2 ] || { echo "gen-script-reference.sh: --tree needs test or release" >&2; exit 2; }
      case "$2" in
        test|release) tree="$2" ;;
        *) echo "gen-script-reference.sh: --tree takes test or release, not '$2'" >&2; exit 2 ;;
      esac
      shift 2 ;;
    *) echo "gen-script-reference.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
jobs="${QGX_JOBS:-2}"
case "$jobs" in
  ''|*[!0-9]*|0) echo "gen-script-reference.sh: QGX_JOBS takes a whole number above 0, not '$jobs'" >&2; exit 2 ;;
esac

if [ ! -f "build/$tree/CMakeCache.txt" ]; then
  cmake --preset "$tree"
fi
cmake --build "build/$tree" --target qgx-script-reference -j "$jobs"
mkdir -p docs/script-reference
rm -f docs/script-reference/*.md
"build/$tree/tools/qgx-script-reference" docs/script-reference
echo "docs/script-reference/ written"
