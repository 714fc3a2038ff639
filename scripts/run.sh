#!/usr/bin/env bash
# Builds the release tree and runs a complete demonstration of the patch
# program: a game "installed" in a demo folder and registered in a demo
# registry, a patch program made with qgx-make-patch from a folder of new
# files, the patch program run against it, and what it changed. Then the
# sample game (examples/sample-game/, an Ondrel script started through the
# environment VM by qgx-run-environment) plays for a few seconds with one
# scripted click on its button; its last picture (PNG) and its sound (WAV)
# are kept in the demo folder.
#
#   bash scripts/run.sh                 # runs on its own (terminal dialogs, keys from a pipe)
#   bash scripts/run.sh --interactive   # shows the dialog (GTK when there is a display) and waits for you
#   bash scripts/run.sh --game          # only the sample game, in a window, until you close it
#
# Nothing outside the demo folder is touched: the registry is the demo
# folder's own (QGX_REGISTRY_DIR), and the game's save folder is in it too.
set -euo pipefail
cd "$(dirname "$0")/.."
interactive=0
game_only=0
if [ $# -gt 1 ]; then
  echo "run.sh: unexpected argument '$2': run.sh takes at most one of --interactive, --game (see --help)" >&2
  exit 2
fi
case "${1:-}" in
  -h|--help)
    cat <<'USAGE'
usage: bash scripts/run.sh [--interactive | --game]

Installs what is missing (as root), builds the release tree in build/release and
demonstrates the patch program in a new folder under ${TMPDIR:-/tmp}: a game
installed there and registered in a registry of its own, a patch program made
with qgx-make-patch, the patch program run against the game, and what changed.
Then the sample game plays for a few seconds, with one scripted click on its
button: in a window when there is a display, else on a virtual display (Xvfb)
when it is installed, else on the headless window backend. Its sound goes to
the sound server when one answers, else to a WAV file. The script ends by
saying where the game's last picture (PNG) and sound (WAV) are.
Nothing outside the demo folder is touched.

  --interactive   show the patch program's dialog (GTK when there is a display,
                  else the terminal) and wait for you instead of answering it
  --game          play the sample game yourself: build, then show it in a
                  window until you close it (needs a display). Click the
                  button to change the text and hear the click; the same
                  command without this script:
                    build/release/tools/qgx-run-environment \
                      build/release/examples/sample-game/game.xml
USAGE
    exit 0 ;;
  --interactive) interactive=1 ;;
  --game) game_only=1 ;;
  "") ;;
  *) echo "run.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${QGX_JOBS:-$(nproc)}"
bin="$PWD/build/release"
game_xml="$bin/examples/sample-game/game.xml"

if [ "$game_only" = 1 ]; then
  if [ -z "${DISPLAY:-}" ]; then
    echo "run.sh: --game needs a display (DISPLAY is not set)" >&2
    exit 1
  fi
  echo "== The sample game: click the button; close the window to end."
  exec "$bin/tools/qgx-run-environment" "$game_xml"
fi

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
echo "== The sample game"
# Where it plays: the display, a virtual one, or the headless backend. On a
# display the click comes from xdotool (when installed), headless from the
# runner's scripted input. The button's middle is at (255, 211).
picture="$demo/sample-game-last-frame.png"
sound="$demo/sample-game-sound.wav"
game_env=("XDG_DATA_HOME=$demo/data")
click_args=()
xvfb_pid=""
where=""
if [ -n "${DISPLAY:-}" ]; then
  where="in a window on $DISPLAY"
elif command -v Xvfb >/dev/null 2>&1; then
  # The server writes its display number into the file once it is ready.
  xvfb_number="$demo/.xvfb-display"
  Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$xvfb_number" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 150); do
    [ -s "$xvfb_number" ] && break
    sleep 0.1
  done
  xvfb_display="$(head -n 1 "$xvfb_number" 2>/dev/null || true)"
  rm -f "$xvfb_number"
  if [ -n "$xvfb_display" ]; then
    export DISPLAY=":$xvfb_display"
    where="on a virtual display (Xvfb $DISPLAY)"
  else
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  fi
fi
if [ -z "$where" ]; then
  where="on the headless window backend"
  game_env+=("QGX_WINDOW_BACKEND=headless")
  click_args=(--click 255,211,1000)
fi
if command -v pactl >/dev/null 2>&1 && pactl info >/dev/null 2>&1; then
  sound_to="the sound server"
else
  sound_to="$sound"
  game_env+=("QGX_AUDIO_BACKEND=wav" "QGX_AUDIO_WAV=$sound")
fi
echo "(playing $where; sound to $sound_to)"
clicker=""
if [ ${#click_args[@]} = 0 ] && command -v xdotool >/dev/null 2>&1; then
  # One click on the button a second after the window shows.
  (
    window="$(timeout 20 xdotool search --sync --name '^Sample game$' 2>/dev/null | head -n 1)"
    if [ -n "$window" ]; then
      sleep 1
      xdotool mousemove --window "$window" 255 211 click 1 2>/dev/null || true
    fi
  ) &
  clicker=$!
fi
set +e
env "${game_env[@]}" "$bin/tools/qgx-run-environment" --capture "$picture" "${click_args[@]}" \
  "$game_xml" frames=180
game_status=$?
set -e
[ -n "$clicker" ] && wait "$clicker" 2>/dev/null || true
if [ -n "$xvfb_pid" ]; then
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
fi
echo "(the sample game's exit status: $game_status)"

echo
echo "The demo stays in $demo (remove it with: rm -rf $demo)."
echo "== Summary: the patch changed $changed files and added $added, and set DisplayVersion to $version."
if [ -f "$picture" ]; then
  echo "== The sample game's last picture: $picture"
fi
if [ -f "$sound" ]; then
  echo "== The sample game's sound: $sound"
fi
echo "== Play it yourself: bash scripts/run.sh --game (until the window is closed)"
