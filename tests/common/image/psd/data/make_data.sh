#!/bin/bash
# Makes the layered files of the PSD reader's tests with ImageMagick and
# writes what psd-tools reads from them (the reference): per layer its name,
# rectangle, opacity and RGBA pixels, then the merged image's pixels.
set -euo pipefail
cd "$(dirname "$0")"
convert -size 7x5 gradient:red-blue -alpha set \
    \( -size 5x3 gradient:'rgba(0,255,0,0.5)'-'rgba(255,255,0,1)' -set label "Leaf" -set page +1+2 \) \
    \( -size 4x4 plasma:fractal -seed 3 -alpha set -channel A -evaluate set 60% +channel \
       -set label "Cloud" -set page +3+0 \) \
    -depth 8 -compress RLE im_rle.psd
convert -size 7x5 gradient:red-blue -alpha set \
    \( -size 5x3 gradient:'rgba(0,255,0,0.5)'-'rgba(255,255,0,1)' -set label "Leaf" -set page +1+2 \) \
    -depth 8 -compress None im_raw.psd
for f in im_rle im_raw; do
    /usr/bin/python3 - "$f.psd" > "$f.ref" <<'PY'
import sys
from psd_tools import PSDImage
p = PSDImage.open(sys.argv[1])
for l in p:
    x0, y0, x1, y1 = l.bbox
    print("layer", l.name, x0, y0, x1, y1, l.opacity, l.topil().convert("RGBA").tobytes().hex())
print("merged", p.width, p.height, p.topil().convert("RGBA").tobytes().hex())
PY
done
