#!/usr/bin/env bash
# Makes the executables that the resource reader's tests read, with the MinGW
# resource compiler and linker (Debian: binutils-mingw-w64-x86-64 and
# binutils-mingw-w64-i686), and records their resource offsets as python3-pefile
# reports them (pe_fixtures.txt, checked again by check_pe_fixtures.py).
#
#   bash make_pe_fixtures.sh PATH/TO/qgx-archive
#
# Files made here, in this folder:
#   sample.orvix          a small archive (stored entries, a subfolder, a
#                         Japanese name, an empty file)
#   named_x64.exe         64-bit image; type "RT_RCDATA" stored as a name:
#   named_x86.exe         32-bit image of the same
#                           IDR_ARCHIVE  language 1041: sample.orvix
#                           IDR_ARCHIVE  language 1033: "english resource"
#                           OTHER        language 1041: "other resource"
#                           7            language 1041: "numbered name"
#   numeric_x64.exe       64-bit image; IDR_ARCHIVE under the numbered type
#   numeric_x86.exe       10 (RCDATA), language 1041 only: sample.orvix
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="${1:?give the path of qgx-archive}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/sample/data/nested"
printf 'Quillmere patch sample\n' > "$work/sample/readme.txt"
printf '日本語のファイル\n' > "$work/sample/data/日本語.txt"
: > "$work/sample/data/empty.bin"
printf 'nested file\n' > "$work/sample/data/nested/deep.txt"
TZ=UTC touch -d '2009-07-14 12:34:56' "$work/sample/readme.txt" "$work/sample/data/日本語.txt" \
  "$work/sample/data/empty.bin" "$work/sample/data/nested/deep.txt" \
  "$work/sample/data/nested" "$work/sample/data"
TZ=UTC "$tool" create -q --force "$here/sample.orvix" "$work/sample"  # made again over the kept one

printf 'english resource' > "$work/english.bin"
printf 'other resource' > "$work/other.bin"
printf 'numbered name' > "$work/numbered.bin"
cp "$here/sample.orvix" "$work/sample.orvix"

cat > "$work/named.rc" <<'RC'
LANGUAGE 0x11, 0x01
IDR_ARCHIVE RT_RCDATA "sample.orvix"
OTHER RT_RCDATA "other.bin"
7 RT_RCDATA "numbered.bin"
LANGUAGE 0x09, 0x01
IDR_ARCHIVE RT_RCDATA "english.bin"
RC
cat > "$work/numeric.rc" <<'RC'
LANGUAGE 0x11, 0x01
IDR_ARCHIVE RCDATA "sample.orvix"
RC

for arch in x64:x86_64-w64-mingw32 x86:i686-w64-mingw32; do
  name="${arch%%:*}"
  prefix="${arch#*:}"
  for kind in named numeric; do
    (cd "$work" && "$prefix-windres" --preprocessor=cpp "$kind.rc" -O coff -o "$kind-$name.o")
    "$prefix-ld" -o "$here/${kind}_$name.exe" "$work/$kind-$name.o" --entry=0 --no-insert-timestamp
  done
done

python3 "$here/check_pe_fixtures.py" --write
