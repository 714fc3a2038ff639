#!/usr/bin/env bash
# The write helper's polkit action, as the install step puts it in place:
#
#   write_helper_policy_test.sh install  BUILD_TREE HELPER_PATH ACTIONS_DIR
#   write_helper_policy_test.sh pkaction BUILD_TREE HELPER_PATH ACTIONS_DIR
#
# "install" installs the write-helper component into a staging folder
# (DESTDIR) and checks what arrived: the program where the action says, and
# an action that asks an administrator every time (auth_admin), names the
# installed program and shows the helper's command line in its message.
#
# "pkaction" has polkit itself read the staged action and checks it with
# `pkaction --verbose --action-id`: a polkit daemon of the test's own, on a
# message bus of its own, in a mount and process namespace of its own where
# polkit's actions folder is the staged one; the machine's polkit and its
# actions stay as they are. Without polkit, or where no namespace can be
# made, it says why and is skipped (status 77).
set -euo pipefail

readonly kAction=org.qgx.write-helper
readonly kPolkitActions=/usr/share/polkit-1/actions

mode="${1:-}"
if [ $# -ne 4 ] || { [ "$mode" != install ] && [ "$mode" != pkaction ] && [ "$mode" != inner ]; }; then
  echo "usage: write_helper_policy_test.sh install|pkaction BUILD_TREE HELPER_PATH ACTIONS_DIR" >&2
  exit 2
fi
build="$2" helper="$3" actions="$4"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Inside the namespaces: polkit's actions folder is the staged one.
if [ "$mode" = inner ]; then
  stage="$build"
  mount --bind "$stage$actions" "$kPolkitActions"
  cat >"$stage/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$stage/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$stage/bus.conf" --nofork --nopidfile 2>"$stage/dbus.log" &
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$stage/bus"
  for _ in $(seq 100); do [ -S "$stage/bus" ] && break; sleep 0.1; done
  "$POLKITD" --no-debug >"$stage/polkitd.log" 2>&1 &
  sleep 0.2
  ok=0
  for _ in $(seq 50); do
    if timeout 5 pkaction --verbose --action-id "$kAction" >"$stage/pkaction.txt" 2>&1; then
      ok=1
      break
    fi
    sleep 0.1
  done
  # The namespace's first process ending ends the daemons with it.
  [ "$ok" = 1 ] || { cat "$stage/pkaction.txt" "$stage/polkitd.log" "$stage/dbus.log" >&2; exit 1; }
  exit 0
fi

stage="$(mktemp -d "${TMPDIR:-/tmp}/qgx-policy.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
chmod 755 "$stage"  # the polkit daemon drops to a user of its own
DESTDIR="$stage" cmake --install "$build" --component write-helper >"$stage/install.log" ||
  { cat "$stage/install.log" >&2; fail "cmake --install --component write-helper"; }
policy="$stage$actions/$kAction.policy"

if [ "$mode" = install ]; then
  [ -x "$stage$helper" ] || fail "the helper is not installed at $helper"
  "$stage$helper" --help | grep -q '^usage: qgx-write-helper --root DIR' ||
    fail "the installed helper does not run"
  [ -f "$policy" ] || fail "no action at $actions/$kAction.policy"
  dtd=/usr/share/polkit-1/policyconfig-1.dtd
  if [ -f "$dtd" ]; then
    xmllint --noout --dtdvalid "$dtd" "$policy" || fail "the action does not follow polkit's DTD"
  else
    xmllint --noout "$policy" || fail "the action is no well-formed XML"
  fi
  value() { xmllint --xpath "string(/policyconfig/action[@id='$kAction']/$1)" "$policy"; }
  [ "$(value "annotate[@key='org.freedesktop.policykit.exec.path']")" = "$helper" ] ||
    fail "the action names another program than $helper"
  for subject in allow_any allow_inactive allow_active; do
    [ "$(value "defaults/$subject")" = auth_admin ] || fail "$subject is not auth_admin"
  done
  case "$(value message)" in
    *'$(command_line)'*) ;;
    *) fail "the message does not show the command line (the helper's roots)" ;;
  esac
  echo "installed: $helper and $actions/$kAction.policy"
  exit 0
fi

# pkaction: what is missing for polkit's own check.
POLKITD=""
for candidate in /usr/lib/polkit-1/polkitd /usr/libexec/polkitd /usr/libexec/polkit-1/polkitd; do
  [ -x "$candidate" ] && POLKITD="$candidate" && break
done
why=""
command -v pkaction >/dev/null || why="pkaction is not installed (Debian package polkitd)"
[ -n "$why" ] || [ -n "$POLKITD" ] || why="polkitd is not installed (Debian package polkitd)"
[ -n "$why" ] || command -v dbus-daemon >/dev/null || why="dbus-daemon is not installed"
[ -n "$why" ] || [ -d "$kPolkitActions" ] || why="polkit has no folder $kPolkitActions"
namespace=(unshare --mount --propagation private --pid --fork --mount-proc)
if [ -z "$why" ] && [ "$(id -u)" -ne 0 ]; then
  namespace=(unshare --user --map-root-user --mount --propagation private --pid --fork --mount-proc)
fi
[ -n "$why" ] || "${namespace[@]}" true 2>/dev/null || why="no mount namespace can be made here"
if [ -n "$why" ]; then
  echo "SKIPPED: the polkit check of $kAction: $why"
  exit 77
fi
export POLKITD
"${namespace[@]}" bash "$0" inner "$stage" "$helper" "$actions" || fail "polkit does not load $kAction"
out="$(cat "$stage/pkaction.txt")"
echo "$out"
expect() {
  grep -qE "$1" <<<"$out" || fail "pkaction does not show: $1"
}
expect "^$kAction:\$"
expect "^  description: +Update the game's files\$"
expect "^  message: +The game is updating its files.*\\\$\\(command_line\\)\$"
expect "^  implicit any: +auth_admin\$"
expect "^  implicit inactive: +auth_admin\$"
expect "^  implicit active: +auth_admin\$"
expect "^  annotation: +org\\.freedesktop\\.policykit\\.exec\\.path -> $helper\$"
