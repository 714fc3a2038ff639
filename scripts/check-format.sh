#!/usr/bin/env bash
# Checks that every C++ source file of the repository is formatted as the
# repository's .clang-format says; names the files that are not.
set -uo pipefail
cd "$(dirname "$0")/.."
count=$(git ls-files -- '*.cpp' '*.h' '*.cc' | wc -l)
bad=$(git ls-files -z -- '*.cpp' '*.h' '*.cc' |
  xargs -0 -n 32 -P "$(nproc)" clang-format --dry-run --Werror 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "Not formatted (run: clang-format -i FILE):"
  printf '  %s\n' $bad
  exit 1
fi
echo "$count files formatted"
