#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing, when
# run as root. Otherwise it only lists what is missing. One query asks for the
# whole list; when everything is installed, nothing else runs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e 's/[[:space:]]//g' "$here/packages.txt")
# "NAME STATUS" for each wanted package that dpkg knows (it complains about
# the others, and fails, which is not an error here).
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)"
missing=()
for p in "${wanted[@]}"; do
  case $'\n'"$installed"$'\n' in
    *$'\n'"${p%%:*} install ok installed"$'\n'*) ;;
    *) missing+=("$p") ;;
  esac
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "Missing packages (run as root to install): ${missing[*]}" >&2
fi
