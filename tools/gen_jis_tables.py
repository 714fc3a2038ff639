#!/usr/bin/env python3
"""Generates the JIS code tables of the base library's character-set converters.

    python3 tools/gen_jis_tables.py > Source/common/base/text/vsl_jis_tables.cpp

The tables come from Python's own codecs: "cp932" for the single bytes, JIS X
0208 with the Windows choices, the NEC special row and the user-defined area,
and "euc_jp" for the JIS X 0212 characters that fill the gaps of JIS X 0208.
On top of the published mapping the library makes these choices:

  * rows kept: 0x00, 0x21-0x2B, 0x2D, 0x30-0x74 and the first user-defined
    row 0x7F (U+E000-U+E05D); the NEC-selected IBM rows (Shift-JIS 0xED,
    0xEE), the IBM rows (0xFA-0xFC) and the rest of the user-defined area are
    left out, so they read as '?';
  * the nine codes of the NEC row that repeat characters of row 2
    (0x2D70-0x2D72, 0x2D75-0x2D77, 0x2D7A-0x2D7C) stay unmapped;
  * a JIS X 0212 character fills a cell only where JIS X 0208 has none, and
    0x2237 (whose character already sits at 0x2141) stays unmapped;
  * in the reverse table U+2116 goes to the NEC row code 0x2D62, and seven
    more characters are accepted: U+00A2, U+00A3, U+00A5, U+00AC, U+2016,
    U+203E and U+301C.

The script checks its own result (counts, the reverse table being a true
inverse) and stops with an error when the codecs ever disagree with it.
"""

import sys

NEC_DUPLICATES = {0x2D70, 0x2D71, 0x2D72, 0x2D75, 0x2D76, 0x2D77, 0x2D7A, 0x2D7B, 0x2D7C}
KEPT_ROWS = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2D} | set(range(0x30, 0x75))
EXTRA_REVERSE = {
    0x00A2: 0x2171,
    0x00A3: 0x2172,
    0x00A5: 0x005C,
    0x00AC: 0x224C,
    0x2016: 0x2142,
    0x203E: 0x007E,
    0x301C: 0x2141,
}


def jis_to_shift_jis(code):
    h, l = code >> 8, code & 0xFF
    trail = (l + (0x1F if h & 1 else 0x7D)) & 0xFF
    if trail >= 0x7F:
        trail += 1
    lead = ((h - 0x21) >> 1) + 0x81
    if lead > 0x9F:
        lead += 0x40
    return bytes([lead, trail])


def decode_one(data, codec):
    try:
        text = data.decode(codec)
    except UnicodeDecodeError:
        return None
    if len(text) != 1:
        return None
    return ord(text)


def build():
    j2u = {}
    # Single bytes.
    for b in range(1, 0x80):
        j2u[b] = b
    j2u[0x80] = 0x0080
    j2u[0xA0] = 0xF8F0
    for b in range(0xA1, 0xE0):
        j2u[b] = 0xFF61 + (b - 0xA1)
    j2u[0xFD], j2u[0xFE], j2u[0xFF] = 0xF8F1, 0xF8F2, 0xF8F3
    for b in (0x80, 0xA0, 0xFD, 0xFE, 0xFF):
        got = decode_one(bytes([b]), "cp932")
        if got is not None and got != j2u[b]:
            sys.exit("cp932 maps byte %02X to U+%04X" % (b, got))
    for b in range(0xA1, 0xE0):
        if decode_one(bytes([b]), "cp932") != j2u[b]:
            sys.exit("cp932 disagrees on katakana byte %02X" % b)

    # JIS X 0208 with the Windows choices and the NEC row, through Shift-JIS.
    for row in range(0x21, 0x7F):
        for cell in range(0x21, 0x7F):
            code = row << 8 | cell
            u = decode_one(jis_to_shift_jis(code), "cp932")
            if u is None or u == 0xFFFD:
                continue
            if row not in KEPT_ROWS or code in NEC_DUPLICATES:
                continue
            j2u[code] = u
    # The first user-defined row.
    for cell in range(0x21, 0x7F):
        code = 0x7F00 | cell
        u = decode_one(jis_to_shift_jis(code), "cp932")
        if u != 0xE000 + cell - 0x21:
            sys.exit("cp932 user-defined cell %04X gives %r" % (code, u))
        j2u[code] = u

    # JIS X 0212 in the gaps of JIS X 0208.
    filled = 0
    filled_rows = set()
    for row in range(0x21, 0x7F):
        for cell in range(0x21, 0x7F):
            code = row << 8 | cell
            if code in j2u or code == 0x2237 or row not in KEPT_ROWS or code in NEC_DUPLICATES:
                continue
            u = decode_one(bytes([0x8F, row | 0x80, cell | 0x80]), "euc_jp")
            if u is None or u == 0xFFFD:
                continue
            j2u[code] = u
            filled += 1
            filled_rows.add(row)
    if filled != 308 or filled_rows != {0x22, 0x26, 0x27, 0x29, 0x2A, 0x2B, 0x4F}:
        sys.exit("JIS X 0212 fill: %d codes in rows %s" % (filled, sorted(hex(r) for r in filled_rows)))

    # Pinned choices of the Windows flavour.
    pinned = {0x2141: 0xFF5E, 0x2142: 0x2225, 0x215D: 0xFF0D, 0x2171: 0xFFE0,
              0x2172: 0xFFE1, 0x224C: 0xFFE2, 0x2140: 0xFF3C, 0x2D62: 0x2116}
    for code, u in pinned.items():
        if j2u.get(code) != u:
            sys.exit("code %04X maps to %r, not U+%04X" % (code, j2u.get(code), u))

    # Reverse table.
    u2j = {}
    for code, u in sorted(j2u.items()):
        if u in u2j:
            if u == 0x2116:
                u2j[u] = 0x2D62
                continue
            sys.exit("U+%04X has two codes: %04X and %04X" % (u, u2j[u], code))
        u2j[u] = code
    for u, code in EXTRA_REVERSE.items():
        if u in u2j:
            sys.exit("U+%04X is already mapped" % u)
        u2j[u] = code
    for u in (0x2212, 0x2014, 0xFFE4):
        if u in u2j:
            sys.exit("U+%04X must stay unmapped" % u)
    return j2u, u2j


def emit_table(out, name, mapping, comment):
    rows = {}
    for key, value in mapping.items():
        rows.setdefault(key >> 8, [0] * 256)[key & 0xFF] = value
    out.append("// %s" % comment)
    for r in sorted(rows):
        out.append("const uint16_t k%sRow%02X[256] = {" % (name, r))
        entries = rows[r]
        for i in range(0, 256, 16):
            out.append("    " + ", ".join("0x%04X" % v for v in entries[i:i + 16]) + ",")
        out.append("};")
    return rows


def main():
    j2u, u2j = build()
    out = [
        "// JIS code tables of the character-set converters. Generated by",
        "// tools/gen_jis_tables.py from Python's cp932 and euc_jp codecs; edit the",
        "// script, not this file.",
        "// clang-format off",
        '#include "common/base/text/vsl_charset.h"',
        '#include "common/base/text/vsl_jis_tables.h"',
        "",
        "namespace {",
        "",
        "const uint16_t kZeroRow[256] = {};",
        "",
    ]
    j2u_rows = emit_table(out, "JISToUnicode", j2u, "JIS code to UTF-16.")
    out.append("")
    u2j_rows = emit_table(out, "UnicodeToJIS", u2j, "UTF-16 to JIS code.")
    out += ["", "}  // namespace", ""]
    for name, rows in (("JISToUnicode", j2u_rows), ("UnicodeToJIS", u2j_rows)):
        out.append("const uint16_t* const vsl%sTable[256] = {" % name)
        for i in range(0, 256, 4):
            cells = []
            for r in range(i, i + 4):
                cells.append("k%sRow%02X" % (name, r) if r in rows else "nullptr")
            out.append("    " + ", ".join(cells) + ",")
        out.append("};")
        out.append("")
    out.append("const VSLJISCodeTables vslJISCodeTables = {vslUnicodeToJISTable, vslJISToUnicodeTable};")
    out.append("")
    out.append("// The same tables with every row present (a missing row is a row of")
    out.append("// zeros), so that the converters look up without a test.")
    out.append("namespace VSLJISTables {")
    for name, rows in (("JISToUnicode", j2u_rows), ("UnicodeToJIS", u2j_rows)):
        out.append("const uint16_t* const k%sRows[256] = {" % name)
        for i in range(0, 256, 4):
            cells = []
            for r in range(i, i + 4):
                cells.append("k%sRow%02X" % (name, r) if r in rows else "kZeroRow")
            out.append("    " + ", ".join(cells) + ",")
        out.append("};")
    out.append("}  // namespace VSLJISTables")
    out.append("// clang-format on")
    sys.stdout.write("\n".join(out) + "\n")
    sys.stderr.write("%d JIS codes, %d UTF-16 values\n" % (len(j2u), len(u2j)))


if __name__ == "__main__":
    main()
