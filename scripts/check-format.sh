#!/usr/bin/env bash
# Checks that every C++ source file of the repository is formatted as the
# repository's .clang-format says; names the files that are not.
#
# With --stamp FILE, the files found formatted are remembered in FILE by the
# hash of their contents, together with clang-format's version and the
# .clang-format file; the next run checks only the files whose contents
# changed since (all of them when the version or the settings changed).
set -uo pipefail

stamp=""
case "${1:-}" in
  -h|--help)
    cat <<'USAGE'
usage: bash scripts/check-format.sh [--stamp FILE]

Checks every C++ source file (*.cpp, *.h, *.cc) known to git against .clang-format
and names the files that are not formatted (status 1).
  --stamp FILE  remember the files found formatted in FILE and check only the files
                changed since the last run (the test command keeps it in build/test)
USAGE
    exit 0 ;;
  --stamp)
    if [ $# -ne 2 ] || [ -z "$2" ]; then
      echo "check-format.sh: --stamp needs a FILE (see --help)" >&2
      exit 2
    fi
    stamp=$(realpath -m -- "$2") ;;
  "")
    if [ $# -ne 0 ]; then
      echo "check-format.sh: unknown argument '' (see --help)" >&2
      exit 2
    fi ;;
  *) echo "check-format.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac

cd "$(dirname "$0")/.."
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' '*.cc')
count=${#files[@]}

# What decides a file's verdict besides its contents.
settings="$(clang-format --version) $(git hash-object .clang-format)"

# Each file as "<hash of its contents> <path>"; with a stamp, those the last
# run found formatted under the same settings are not checked again.
declare -A known=()
if [ -n "$stamp" ] && [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$settings" ]; then
  while IFS= read -r line; do
    known["$line"]=1
  done < <(tail -n +2 "$stamp")
fi
current=()
if [ -n "$stamp" ] && [ "$count" -gt 0 ]; then
  mapfile -t hashes < <(printf '%s\n' "${files[@]}" | git hash-object --stdin-paths 2>/dev/null)
  if [ "${#hashes[@]}" -eq "$count" ]; then
    for i in "${!files[@]}"; do
      current+=("${hashes[$i]} ${files[$i]}")
    done
  else
    # A file git lists is missing: check everything, remember nothing.
    stamp=""
  fi
fi
to_check=()
if [ -n "$stamp" ]; then
  for entry in "${current[@]}"; do
    [ -n "${known[$entry]:-}" ] || to_check+=("${entry#* }")
  done
else
  to_check=("${files[@]}")
fi

bad=""
if [ "${#to_check[@]}" -gt 0 ]; then
  bad=$(printf '%s\0' "${to_check[@]}" |
    xargs -0 -n 64 -P "$(nproc)" clang-format --dry-run --Werror 2>&1 |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
fi

if [ -n "$stamp" ]; then
  # Every file but those just found unformatted is formatted now.
  declare -A unformatted=()
  while IFS= read -r file; do
    [ -n "$file" ] && unformatted["$file"]=1
  done <<<"$bad"
  mkdir -p "$(dirname "$stamp")"
  {
    printf '%s\n' "$settings"
    for entry in "${current[@]}"; do
      [ -n "${unformatted[${entry#* }]:-}" ] || printf '%s\n' "$entry"
    done
  } >"$stamp.tmp" && mv "$stamp.tmp" "$stamp"
fi

if [ -n "$bad" ]; then
  echo "Not formatted (run: clang-format -i FILE):"
  printf '  %s\n' $bad
  exit 1
fi
if [ -n "$stamp" ]; then
  echo "$count files formatted (${#to_check[@]} checked, the rest unchanged since $stamp)"
else
  echo "$count files formatted"
fi
