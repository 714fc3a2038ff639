#!/usr/bin/env bash
# The committed script class reference is what qgx-script-reference writes
# now: the pages are written into an empty folder and compared with the
# committed ones, extra and missing pages included.
#
#   script_reference_current_test.sh QGX_SCRIPT_REFERENCE DOCS_FOLDER
set -uo pipefail
[ $# = 2 ] || { echo "usage: script_reference_current_test.sh QGX_SCRIPT_REFERENCE DOCS_FOLDER" >&2; exit 2; }
tool="$1"
committed="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/qgx-script-reference.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$tool" "$work" || { echo "FAIL: $tool $work: status $?" >&2; exit 1; }
if ! diff -ru "$committed" "$work"; then
  echo "FAIL: docs/script-reference/ differs from what qgx-script-reference writes now." >&2
  echo "Write it again with: bash scripts/gen-script-reference.sh" >&2
  echo "(or: cmake --build build/test --target qgx-script-reference &&" \
       "build/test/tools/qgx-script-reference docs/script-reference)" >&2
  exit 1
fi
echo "docs/script-reference/ is current"
