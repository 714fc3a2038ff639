#!/usr/bin/env bash
# The project's scripts run as a user runs them, with stand-ins for the
# programs they call (dpkg-query, apt-get, cmake, ...) that only note each
# call: argument checks, the package query, and the quick loop of
# CONTRIBUTING.md. Nothing is built or installed.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/qgx-scripts-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Stand-ins: each notes its name and arguments in $work/calls. dpkg-query
# answers every package as installed except those of FAKE_MISSING.
mkdir -p "$work/bin"
for program in apt-get cmake ctest id; do
  cat >"$work/bin/$program" <<STUB
#!/usr/bin/env bash
echo "$program \$*" >>"$work/calls"
[ "$program" = id ] && echo 1000
exit 0
STUB
done
cat >"$work/bin/dpkg-query" <<STUB
#!/usr/bin/env bash
echo "dpkg-query \$*" >>"$work/calls"
for p in "\$@"; do
  case "\$p" in -*) continue ;; esac
  case " \${FAKE_MISSING:-} " in
    *" \$p "*) echo "dpkg-query: no packages found matching \$p" >&2 ;;
    *) echo "\$p install ok installed" ;;
  esac
done
exit 0
STUB
chmod +x "$work/bin/"*

# Runs a script with the stand-ins first on the PATH; sets status, out, err
# and calls.
run() {
  : >"$work/calls"
  PATH="$work/bin:$PATH" bash "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
  calls="$(cat "$work/calls")"
}

# A usage error: status 2, one line on stderr holding the text, and nothing
# run (no package query, no build).
expect_usage_error() {
  local what="$1" text="$2"
  shift 2
  run "$@"
  [ "$status" = 2 ] || fail "$what: status $status, not 2"
  [ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "$what: more than one line: $err"
  case "$err" in *"$text"*) ;; *) fail "$what: '$err' does not say '$text'" ;; esac
  [ -z "$calls" ] || fail "$what: ran $calls"
}

# --- install-deps.sh: one query for the whole list -------------------------
run "$root/scripts/install-deps.sh"
[ "$status" = 0 ] || fail "install-deps, all installed: status $status ($err)"
[ "$(printf '%s\n' "$calls" | wc -l)" = 1 ] || fail "install-deps, all installed, ran: $calls"
case "$calls" in "dpkg-query -W "*" cmake "*) ;; *) fail "install-deps: not one query: $calls" ;; esac
[ -z "$out$err" ] || fail "install-deps, all installed, said: $out$err"

FAKE_MISSING="cmake xdotool" run "$root/scripts/install-deps.sh"
[ "$status" = 0 ] || fail "install-deps, two missing: status $status"
[ "$(grep -c '^dpkg-query' "$work/calls")" = 1 ] || fail "install-deps, two missing: $calls"
[ "$err" = "Missing packages (run as root to install): cmake xdotool" ] ||
  fail "install-deps, two missing, said: $err"
case "$calls" in *apt-get*) fail "install-deps as a user ran apt-get" ;; esac

# --- fuzz.sh: arguments checked first --------------------------------------
expect_usage_error "fuzz.sh -t" "-t needs a number of seconds" "$root/scripts/fuzz.sh" -t
expect_usage_error "fuzz.sh -t x" "-t takes a whole number of seconds above 0, not 'x'" \
  "$root/scripts/fuzz.sh" -t x chunk_file
expect_usage_error "fuzz.sh -t 0" "not '0'" "$root/scripts/fuzz.sh" -t 0
expect_usage_error "fuzz.sh -t -5" "not '-5'" "$root/scripts/fuzz.sh" -t -5
expect_usage_error "fuzz.sh -j" "-j needs a number of jobs" "$root/scripts/fuzz.sh" chunk_file -j
expect_usage_error "fuzz.sh -j 1.5" "not '1.5'" "$root/scripts/fuzz.sh" -j 1.5
expect_usage_error "fuzz.sh unknown target" "unknown target 'no_such_target'" \
  "$root/scripts/fuzz.sh" -t 5 chunk_file no_such_target
expect_usage_error "fuzz.sh unknown option" "unknown option '-x'" "$root/scripts/fuzz.sh" -x
run "$root/scripts/fuzz.sh" --help
[ "$status" = 0 ] && [ -z "$calls" ] || fail "fuzz.sh --help: status $status, ran $calls"

# --- tsan.sh: arguments checked first, every run's program exists ---------
expect_usage_error "tsan.sh -j" "-j needs a number of jobs" "$root/scripts/tsan.sh" heap -j
expect_usage_error "tsan.sh -j 0" "not '0'" "$root/scripts/tsan.sh" -j 0
expect_usage_error "tsan.sh -j x" "not 'x'" "$root/scripts/tsan.sh" -j x vm
expect_usage_error "tsan.sh unknown group" "unknown group 'threads'" \
  "$root/scripts/tsan.sh" heap threads
expect_usage_error "tsan.sh unknown option" "unknown option '-x'" "$root/scripts/tsan.sh" -x
QGX_JOBS=none expect_usage_error "tsan.sh QGX_JOBS" "QGX_JOBS takes a whole number" \
  "$root/scripts/tsan.sh"
run "$root/scripts/tsan.sh" --list
[ "$status" = 0 ] && [ -z "$calls" ] || fail "tsan.sh --list: status $status, ran $calls"
list="$out"
run "$root/scripts/tsan.sh" --help
[ "$status" = 0 ] && [ -z "$calls" ] || fail "tsan.sh --help: status $status, ran $calls"
# Each run names a test program of tests/CMakeLists.txt and a group of the help.
while IFS=$'\t' read -r group program _; do
  grep -q "^qgx_add_gtest($program " "$root/tests/CMakeLists.txt" ||
    fail "tsan.sh runs '$program', which tests/CMakeLists.txt does not make"
  case "$out" in *"  $group "*) ;; *) fail "tsan.sh --list: group '$group' not in --help" ;; esac
done <<<"$list"

# --- run.sh: at most one argument ------------------------------------------
expect_usage_error "run.sh with two arguments" "unexpected argument 'extra'" \
  "$root/scripts/run.sh" --interactive extra
expect_usage_error "run.sh with an unknown argument" "unknown argument 'extra'" \
  "$root/scripts/run.sh" extra
expect_usage_error "run.sh --game with another argument" "unexpected argument '--interactive'" \
  "$root/scripts/run.sh" --game --interactive
run "$root/scripts/run.sh" --help
[ "$status" = 0 ] && [ -z "$calls" ] || fail "run.sh --help: status $status, ran $calls"
case "$out" in
  *"--game"*"qgx-run-environment"*) ;;
  *) fail "run.sh --help does not say how to play the sample game: $out" ;;
esac

# --- gen-script-reference.sh ---------------------------------------------------
expect_usage_error "gen-script-reference.sh unknown argument" "unknown argument 'extra'" \
  "$root/scripts/gen-script-reference.sh" extra
expect_usage_error "gen-script-reference.sh --tree" "--tree takes test or release, not 'tsan'" \
  "$root/scripts/gen-script-reference.sh" --tree tsan
run "$root/scripts/gen-script-reference.sh" --help
[ "$status" = 0 ] && [ -z "$calls" ] || fail "gen-script-reference.sh --help: status $status, ran $calls"
case "$out" in
  *"docs/script-reference/"*) ;;
  *) fail "gen-script-reference.sh --help does not name the folder it writes: $out" ;;
esac

# --- check-format.sh: with a stamp, only what changed is checked again ------
expect_usage_error "check-format.sh --stamp" "--stamp needs a FILE" "$root/scripts/check-format.sh" --stamp
expect_usage_error "check-format.sh unknown argument" "unknown argument 'extra'" \
  "$root/scripts/check-format.sh" extra
format="$work/format"
mkdir -p "$format/scripts"
cp "$root/scripts/check-format.sh" "$format/scripts/"
cp "$root/.clang-format" "$format/"
printf 'int a = 1;\n' >"$format/a.cpp"
printf 'int b = 2;\n' >"$format/b.h"
git -C "$format" init -q && git -C "$format" add -A
stamp="$work/format-stamp.txt"
run "$format/scripts/check-format.sh" --stamp "$stamp"
[ "$status" = 0 ] && [ "$out" = "2 files formatted (2 checked, the rest unchanged since $stamp)" ] ||
  fail "check-format, first run: status $status: $out $err"
run "$format/scripts/check-format.sh" --stamp "$stamp"
[ "$status" = 0 ] && [ "$out" = "2 files formatted (0 checked, the rest unchanged since $stamp)" ] ||
  fail "check-format, nothing changed: status $status: $out $err"
printf 'int   b = 3;\n' >"$format/b.h"
for attempt in first second; do
  run "$format/scripts/check-format.sh" --stamp "$stamp"
  [ "$status" = 1 ] && [ "$out" = "$(printf 'Not formatted (run: clang-format -i FILE):\n  b.h')" ] ||
    fail "check-format, b.h unformatted ($attempt run): status $status: $out $err"
done
printf 'int b = 3;\n' >"$format/b.h"
run "$format/scripts/check-format.sh" --stamp "$stamp"
[ "$status" = 0 ] && [ "$out" = "2 files formatted (1 checked, the rest unchanged since $stamp)" ] ||
  fail "check-format, b.h mended: status $status: $out $err"
printf '\n' >>"$format/.clang-format"
run "$format/scripts/check-format.sh" --stamp "$stamp"
[ "$status" = 0 ] && [ "$out" = "2 files formatted (2 checked, the rest unchanged since $stamp)" ] ||
  fail "check-format, settings changed: status $status: $out $err"
run "$format/scripts/check-format.sh"
[ "$status" = 0 ] && [ "$out" = "2 files formatted" ] ||
  fail "check-format without a stamp: status $status: $out $err"

# --- CONTRIBUTING.md's quick loop -------------------------------------------
loop="$(sed -n '/^## The quick loop/,$p' "$root/CONTRIBUTING.md")"
# A fuzzer's first corpus folder receives what it finds: under build/.
while read -r line; do
  first="$(printf '%s\n' "$line" | tr -s ' ' '\n' | grep -v '^-' | sed -n 2p)"
  case "$first" in
    build/*) ;;
    *) fail "CONTRIBUTING.md: a fuzz run writes into '$first': $line" ;;
  esac
done < <(printf '%s\n' "$loop" | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' | grep '^build/test/fuzz/')
printf '%s\n' "$loop" | grep -q '^build/test/fuzz/' || fail "CONTRIBUTING.md: no fuzz command"
# Every build command takes its jobs from QGX_JOBS, as the scripts do.
printf '%s\n' "$loop" | grep -q 'QGX_JOBS' || fail "CONTRIBUTING.md: the jobs do not come from QGX_JOBS"
while read -r line; do
  case "$line" in
    *'-j "$jobs"'*) ;;
    *) fail "CONTRIBUTING.md: a build without -j \"\$jobs\": $line" ;;
  esac
done < <(printf '%s\n' "$loop" | grep -- 'cmake --build')

# The layer check: a header of a lower library that includes one of a higher
# library is named; the other way round is fine, and an empty map fails.
layers="$work/layers"
mkdir -p "$layers/Source/common/low" "$layers/Source/common/high"
printf '#include "common/low/low.h"\n' >"$layers/Source/common/high/high.h"
printf '#include "common/high/high.h"\n' >"$layers/Source/common/high/high.cpp"
printf '#pragma once\n' >"$layers/Source/common/low/low.h"
printf '#include "common/low/low.h"\n' >"$layers/Source/common/low/low.cpp"
cat >"$layers/map.txt" <<MAP
target qgx_low
links qgx_platform
source $layers/Source/common/low/low.cpp
target qgx_high
links qgx_low qgx_platform
source $layers/Source/common/high/high.cpp
MAP
python3 "$root/scripts/check-layers.py" "$layers" "$layers/map.txt" >"$work/layers.out" ||
  fail "check-layers: a downward include was refused: $(cat "$work/layers.out")"
printf '#pragma once\n#include "common/high/high.h"\n' >"$layers/Source/common/low/low.h"
if python3 "$root/scripts/check-layers.py" "$layers" "$layers/map.txt" >"$work/layers.out"; then
  fail "check-layers: an upward include passed"
fi
grep -q 'Source/common/low/low.h:2: qgx_low includes Source/common/high/high.h (qgx_high)' "$work/layers.out" ||
  fail "check-layers: the upward include is not named: $(cat "$work/layers.out")"
printf '#pragma once\n#include <common/high/high.h>\n' >"$layers/Source/common/low/low.h"
if python3 "$root/scripts/check-layers.py" "$layers" "$layers/map.txt" >"$work/layers.out"; then
  fail "check-layers: an upward include in angle brackets passed"
fi
: >"$layers/empty.txt"
if python3 "$root/scripts/check-layers.py" "$layers" "$layers/empty.txt" >/dev/null; then
  fail "check-layers: an empty map passed"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "scripts: all good"
