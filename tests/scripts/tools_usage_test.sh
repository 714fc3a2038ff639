#!/usr/bin/env bash
# Every program of tools/ and the patch program: --help prints the usage on
# the standard output with status 0 and nothing on the standard error; a
# wrong command line gets one line on the standard error with status 2.
# ondrel_run also says why a script does not open, with the system's reason.
#
#   tools_usage_test.sh QGX_ARCHIVE QGX_MAKE_PATCH QGX_WRITE_HELPER ONDREL_RUN PATCH_PROGRAM [PROGRAM ...]
set -uo pipefail
[ $# -ge 5 ] || { echo "usage: tools_usage_test.sh ARCHIVE MAKE_PATCH WRITE_HELPER ONDREL_RUN PATCH [PROGRAM ...]" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/qgx-tools-usage.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

run() {
  "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
}

for program in "$@"; do
  name="$(basename "$program")"
  for option in --help -h; do
    [ "$option" = -h ] && [ "$name" = quillmere-patch ] && continue
    run "$program" "$option"
    [ "$status" = 0 ] || fail "$name $option: status $status"
    case "$out" in *"sage: "*) ;; *) fail "$name $option: no usage on stdout: $out" ;; esac
    [ -z "$err" ] || fail "$name $option: wrote to stderr: $err"
  done
  run "$program" --no-such-option
  [ "$status" = 2 ] || fail "$name --no-such-option: status $status"
  [ -z "$out" ] || fail "$name --no-such-option: wrote to stdout: $out"
  [ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "$name --no-such-option: not one line: $err"
  case "$err" in *--no-such-option*) ;; *) fail "$name --no-such-option: not named: $err" ;; esac
done

# Wrong command lines of ondrel_run and qgx-write-helper: one line each.
archive="$1" write_helper="$3" ondrel_run="$4"
while IFS='|' read -r text args; do
  # shellcheck disable=SC2086
  run $args
  [ "$status" = 2 ] || fail "$args: status $status"
  [ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "$args: not one line: $err"
  case "$err" in *"$text"*) ;; *) fail "$args: '$err' does not say '$text'" ;; esac
done <<LINES
no SCRIPT given|$ondrel_run
-I needs a DIR|$ondrel_run -I
-f needs FLAGS|$ondrel_run -f
bad flags 'x'|$ondrel_run -f x script.od
--root needs a DIR|$write_helper --root
--socket needs a PATH|$write_helper --root /tmp --socket
no --socket given|$write_helper --root /tmp
unknown argument 'extra'|$write_helper extra
LINES

# A script that does not open: the system's reason.
mkdir "$work/folder.od"
for case in "missing.od|No such file or directory" "folder.od|Is a directory"; do
  script="$work/${case%%|*}" reason="${case#*|}"
  run "$ondrel_run" "$script"
  [ "$status" = 1 ] || fail "ondrel_run $script: status $status"
  case "$err" in
    *"ondrel_run: cannot open the script $script: $reason"*) ;;
    *) fail "ondrel_run $script: no reason: $err" ;;
  esac
done
# Found through -I, it runs.
printf 'print("found");\n' >"$work/found.od"
run "$ondrel_run" -I "$work" found.od
[ "$status" = 0 ] && [ "$out" = found ] || fail "ondrel_run -I: status $status, $out $err"

[ -x "$archive" ] || fail "no archive tool"
if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "tools usage: all good"
