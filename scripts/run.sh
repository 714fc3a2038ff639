#!/usr/bin/env bash
# Builds the release tree and runs a complete demonstration of the patch
# program: a game "installed" in a demo folder and registered in a demo
# registry, a patch program made with qgx-make-patch from a folder of new
# files, the patch program run against it, and what it changed.
#
#   bash scripts/run.sh                 # runs on its own (terminal dialogs, keys from a pipe)
#   bash scripts/run.sh --interactive   # shows the dialog (GTK when there is a display) and waits for you
#
# Nothing outside the demo folder is touched: the registry is the demo
# folder's own (QGX_REGISTRY_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
interactive=0
if [ $# -gt 1 ]; then
  echo "run.sh: unexpected argument '$2': run.sh takes at most --interactive (see --help)" >&2
  exit 2
fi
case "${1:-}" in
  -h|--help)
    cat <<'USAGE'
usage: bash scripts/run.sh [--interactive]

Installs what is missing (as root), builds the release tree in build/release and
demonstrates the patch program in a new folder under ${TMPDIR:-/tmp}: a game
installed there and registered in a registry of its own, a patch program made
with qgx-make-patch, the patch program run against the game, and what changed.
Nothing outside that folder is touched.

  --interactive   show the patch program's dialog (GTK when there is a display,
                  else the terminal) and wait for you instead of answering it
USAGE
    exit 0 ;;
  --interactive) interactive=1 ;;
  "") ;;
  *) echo "run.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${QGX_JOBS:-$(nproc)}"
bin="$PWD/build/release"

demo="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-demo.XXXXXX")"
game="$demo/Quillmere"
export QGX_REGISTRY_DIR="$demo/registry"
echo
echo "== The demo folder: $demo"

# The installed game: its files, its install log and its uninstall key.
mkdir -p "$game/data/voice" "$game/data/maps" "$QGX_REGISTRY_DIR"
printf 'Quillmere 1.01\n' >"$game/Quillmere.bin"
printf 'The manual of Quillmere.\n' >"$game/manual.txt"
printf 'voice line 1 (1.01)\n' >"$game/data/voice/v001.ogg"
printf 'the town (1.01)\n' >"$game/data/maps/town.map"
printf '<?xml version="1.0" encoding="utf-8"?>\r\n<setup>\r\n\t<directory path="%s">\r\n\t\t<file path="Quillmere.bin"/>\r\n\t\t<file path="manual.txt"/>\r\n\t</directory>\r\n</setup>\r\n' \
  "$game" >"$game/uninst.log"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmere]\r\n"DisplayName"="Quillmere"\r\n"DisplayVersion"="1.01"\r\n"InstallLocation"="%s"\r\n\r\n' \
  "$game" >"$QGX_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg"

# The patch: new and changed files, in nested folders.
patch="$demo/patch-1.02"
mkdir -p "$patch/data/voice" "$patch/data/maps/night"
printf 'Quillmere 1.02\n' >"$patch/Quillmere.bin"
printf 'What 1.02 changes.\n' >"$patch/readme-1.02.txt"
printf 'voice line 1 (1.02)\n' >"$patch/data/voice/v001.ogg"
printf 'voice line 2 (new in 1.02)\n' >"$patch/data/voice/v002.ogg"
printf 'the town (1.02)\n' >"$patch/data/maps/town.map"
mkdir -p "$game/data/maps/night"
head -c 300000 /dev/urandom >"$patch/data/maps/night/sky.bin"

echo
echo "== The patch archive"
"$bin/tools/qgx-archive" create -q "$demo/patch-1.02.orvix" "$patch"
"$bin/tools/qgx-archive" list "$demo/patch-1.02.orvix"
echo
echo "== Making the patch program"
"$bin/tools/qgx-make-patch" "$bin/Source/patch/quillmere-patch" "$demo/patch-1.02.orvix" \
  "$demo/quillmere-patch-1.02"
ls -l "$bin/Source/patch/quillmere-patch" "$demo/quillmere-patch-1.02"

echo
echo "== Before"
(cd "$game" && find . -type f | sort | xargs md5sum) | tee "$demo/before.md5"
grep -a DisplayVersion "$QGX_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg" | tr -d '\r'

echo
echo "== Running the patch program"
if [ "$interactive" = 1 ]; then
  "$demo/quillmere-patch-1.02"
else
  # Enter presses the start button, the second Enter closes the message.
  echo "(keys sent: Enter = the start button, Enter = OK on the message)"
  set +e
  printf '\n\n' | QGX_DIALOG_BACKEND=terminal "$demo/quillmere-patch-1.02"
  status=$?
  set -e
  echo
  echo "(the patch program's exit status: $status)"
fi

echo
echo
echo "== After (changed: the file was there and differs; new: it was not there)"
(cd "$game" && find . -type f | sort | xargs md5sum) >"$demo/after.md5"
changed=0
added=0
while read -r sum name; do
  old="$(awk -v n="$name" '$2 == n { print $1 }' "$demo/before.md5")"
  if [ -z "$old" ]; then
    echo "new      $name"
    added=$((added + 1))
  elif [ "$old" != "$sum" ]; then
    echo "changed  $name"
    changed=$((changed + 1))
  else
    echo "same     $name"
  fi
done <"$demo/after.md5"
echo
echo "== uninst.log"
tr -d '\r' <"$game/uninst.log"
echo
echo "== The uninstall key"
tr -d '\r' <"$QGX_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg"
version="$(grep -a '"DisplayVersion"' "$QGX_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg" | tr -d '\r' | cut -d'"' -f4)"
echo
echo "The demo stays in $demo (remove it with: rm -rf $demo)."
echo "== Summary: the patch changed $changed files and added $added, and set DisplayVersion to $version."
