#!/usr/bin/env bash
# A program that shows no dialog and opens no connection loads neither GTK,
# X11 nor libcurl, and one that draws and plays nothing loads no OpenGL, EGL,
# sound or video library: the program is started on a named pipe as its input
# file, the pipe gives it an empty input once it has opened it (it is then
# past start-up, in its main work), and the dynamic loader's own list of the
# files it loaded over the whole run (LD_DEBUG=files) is read when it ends.
# (Reading the memory map while the program waited raced with programs that
# open their input, find it empty and end at once.)
#
#   startup_libraries_test.sh PROGRAM [ARGUMENT...]
# The arguments are the program's, with @INPUT@ standing for the pipe. The
# program's exit status does not matter (an empty input may be refused), so
# long as no signal ended it.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 PROGRAM [ARGUMENT...]   (@INPUT@ stands for the input)" >&2
  exit 2
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/qgx-startup.XXXXXX")"
pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
input="$work/input"
mkfifo "$input"
arguments=()
for argument in "$@"; do
  arguments+=("${argument//@INPUT@/$input}")
done
LD_DEBUG=files LD_DEBUG_OUTPUT="$work/loader" "${arguments[@]}" >"$work/out" 2>&1 &
pid=$!
# Opening the pipe for writing returns once the program has opened it.
exec 3>"$input"
exec 3>&-
status=0
wait "$pid" || status=$?
pid=""
if [ "$status" -ge 128 ]; then
  echo "FAIL: $1 ended by signal $((status - 128))" >&2
  cat "$work/out" >&2
  exit 1
fi
files="$(cat "$work"/loader.* 2>/dev/null | grep -oE 'file=[^ ]+' | sort -u || true)"
if ! grep -q "libc\.so" <<<"$files"; then
  echo "FAIL: the loader's list of files of $1 was not read" >&2
  exit 1
fi
loaded="$(grep -oE 'file=([^ ]*/)?lib(gtk|gdk|X11|curl|EGL|GL|OpenGL|gallium|pulse|avcodec|avformat)[^/ ]*\.so[^ ]*' <<<"$files" | sort -u || true)"
if [ -n "$loaded" ]; then
  echo "FAIL: $1 loaded at start-up:" >&2
  echo "$loaded" >&2
  exit 1
fi
echo "PASS: $1 loads none of GTK, GDK, X11, libcurl, OpenGL, EGL, PulseAudio and FFmpeg ($(grep -c '\.so' <<<"$files") files loaded)"
