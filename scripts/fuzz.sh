#!/usr/bin/env bash
# Long fuzz runs, on purpose and apart from the test command: builds the fuzz
# tree and runs each chosen target for a while, several at once. New inputs go
# to build/fuzz/corpus/<target>/; crashes are written to build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: bash scripts/fuzz.sh [-t SECONDS] [-j JOBS] [TARGET ...]

Runs each TARGET (default: every target of fuzz/targets.cmake) for SECONDS
(default 600), JOBS at a time (default: the number of processors).
The seeds of fuzz/corpus/<target>/ are read; what the fuzzer finds is kept in
build/fuzz/corpus/<target>/, and crashing inputs in build/fuzz/findings/<target>/.
USAGE
}
# One line naming what is wrong, status 2; checked before anything is built.
bad() {
  echo "fuzz.sh: $1 (see --help)" >&2
  exit 2
}
# The value of an option that takes a whole number above 0: number OPTION
# VALUE WHAT.
number() {
  case "$2" in
    '' | *[!0-9]*) bad "$1 takes a whole number of $3 above 0, not '$2'" ;;
  esac
  [ -n "${2//0/}" ] || bad "$1 takes a whole number of $3 above 0, not '$2'"
}
seconds=600
jobs="$(nproc)"
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    -t) [ $# -ge 2 ] || bad "-t needs a number of seconds"
        number -t "$2" seconds; seconds="$2"; shift 2 ;;
    -j) [ $# -ge 2 ] || bad "-j needs a number of jobs"
        number -j "$2" jobs; jobs="$2"; shift 2 ;;
    -*) bad "unknown option '$1'" ;;
    *) targets+=("$1"); shift ;;
  esac
done
# Comments go first, so that a bracket in one does not end the list.
mapfile -t known < <(sed -e 's/#.*//' fuzz/targets.cmake | sed -n '/set(QGX_FUZZ_TARGETS/,/)/p' |
  sed -e 's/set(QGX_FUZZ_TARGETS//' -e 's/)//' | tr -s ' \t' '\n' | sed '/^$/d')
if [ ${#targets[@]} -eq 0 ]; then
  targets=("${known[@]}")
fi
for t in "${targets[@]}"; do
  if ! printf '%s\n' "${known[@]}" | grep -qxF -- "$t"; then
    bad "unknown target '$t': the targets are those of fuzz/targets.cmake"
  fi
done

bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target qgx_fuzzers

run_one() {
  local t="$1" corpus="build/fuzz/corpus/$1" findings="build/fuzz/findings/$1"
  mkdir -p "$corpus" "$findings"
  # -use_value_profile: the comparison tracing of the fuzz tree also counts
  # how close each comparison came, so that magic values and chunk names are
  # reached a byte at a time.
  if "build/fuzz/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -use_value_profile=1 -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$t" \
      >"build/fuzz/findings/$t.log" 2>&1; then
    echo "$t: no finding in ${seconds} s"
  else
    echo "$t: FINDING, see build/fuzz/findings/$t.log and $findings/"
    return 1
  fi
}
export -f run_one
export seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
