#!/usr/bin/env python3
"""Makes the receipt printer's bitmap fonts, assets/printfonts/*.txt, from
the public-domain X11 misc-fixed fonts of Debian's xfonts-base (their
Unicode versions, turned into BDF by pcf2bdf), keeping only the characters
the printer needs.

    tools/make-print-fonts.py [OUTPUT_FOLDER]    (default assets/printfonts)

Each output file: comment lines beginning "#", then "W H ASCENT", then one
line per character: its code point in hexadecimal and H row values in
hexadecimal, top row first, the row's pixels left-aligned in a field of W
rounded up to a multiple of 4 bits (the leftmost pixel in the highest bit).
"""
import gzip
import os
import subprocess
import sys
import tempfile

MISC = "/usr/share/fonts/X11/misc"

SIGNS_5X8 = (
    list(range(0x2010, 0x2016)) + list(range(0x2018, 0x201B)) + list(range(0x201C, 0x201F))
    + list(range(0x2020, 0x2023)) + [0x2026, 0x2030, 0x2032, 0x2033, 0x2070]
    + list(range(0x2074, 0x207A)) + list(range(0x2080, 0x2085)) + [0x20AC, 0x2116, 0x2122]
    + list(range(0x215B, 0x215F)) + list(range(0x2190, 0x2196)) + [0x21D2, 0x2212, 0x2215, 0x2219, 0x221A, 0x221E]
    + [0x2248, 0x2260, 0x2264, 0x2265, 0x2500, 0x2502, 0x25A0, 0x25A1, 0x25B2, 0x25B6, 0x25BC, 0x25CB, 0x25CF]
)
BASE = (list(range(0x20, 0x7F)) + list(range(0xA0, 0x100)) + list(range(0x391, 0x3A2))
        + list(range(0x3A3, 0x3CA)) + SIGNS_5X8)
COVER = {
    "5x8": BASE,
    "6x10": [c for c in BASE if c != 0x25B6],
    "8x13": BASE + [0x2153, 0x2154, 0x2155, 0x2610, 0x2611, 0x2612],
}
COVER["10x20"] = COVER["8x13"] + [0x2713, 0x2717]


def bdf_of(name):
    """The BDF text of the Unicode version of a misc-fixed font."""
    with gzip.open(os.path.join(MISC, name + ".pcf.gz")) as f:
        pcf = f.read()
    with tempfile.NamedTemporaryFile(suffix=".pcf") as tmp:
        tmp.write(pcf)
        tmp.flush()
        return subprocess.run(["pcf2bdf", tmp.name], check=True, capture_output=True).stdout.decode("latin-1")


def glyphs(bdf):
    """Font properties and, per code point, (bbx, bitmap rows as ints)."""
    props, out = {}, {}
    lines = bdf.splitlines()
    i = 0
    while i < len(lines):
        f = lines[i].split()
        if f and f[0] in ("FONT_ASCENT", "FONT_DESCENT", "FONTBOUNDINGBOX"):
            props[f[0]] = [int(x) for x in f[1:]]
        if f and f[0] == "STARTCHAR":
            code, bbx, rows = None, None, []
            i += 1
            while not lines[i].startswith("ENDCHAR"):
                g = lines[i].split()
                if g[0] == "ENCODING":
                    code = int(g[1])
                elif g[0] == "BBX":
                    bbx = [int(x) for x in g[1:5]]
                elif g[0] == "BITMAP":
                    i += 1
                    while not lines[i].startswith("ENDCHAR"):
                        rows.append(lines[i].strip())
                        i += 1
                    break
                i += 1
            if code is not None and code >= 0 and bbx:
                out[code] = (bbx, rows)
        i += 1
    return props, out


def cell_rows(w, h, ascent, bbx, rows):
    """The glyph drawn into its W x H cell, as rows of W bits (bit W-1 leftmost)."""
    bw, bh, xoff, yoff = bbx
    cell = [0] * h
    top = ascent - (yoff + bh)
    for r, text in enumerate(rows):
        y = top + r
        if not 0 <= y < h or not text:
            continue
        bits = int(text, 16)
        nbits = len(text) * 4
        for col in range(bw):
            if bits >> (nbits - 1 - col) & 1:
                x = xoff + col
                if 0 <= x < w:
                    cell[y] |= 1 << (w - 1 - x)
    return cell


def make(name, out_dir):
    w, h = (int(x) for x in name.split("x"))
    props, font = glyphs(bdf_of(name))
    ascent = props["FONT_ASCENT"][0]
    field = (w + 3) // 4 * 4
    digits = field // 4
    lines = [
        "# %s: the X11 misc-fixed font %s (public domain), from Debian's xfonts-base," % (name, name),
        "# made by tools/make-print-fonts.py; do not edit.",
        "%d %d %d" % (w, h, ascent),
    ]
    for code in sorted(set(COVER[name])):
        if code not in font:
            sys.exit("%s has no glyph for U+%04X" % (name, code))
        bbx, rows = font[code]
        cell = cell_rows(w, h, ascent, bbx, rows)
        lines.append("%x %s" % (code, " ".join("%0*x" % (digits, v << (field - w)) for v in cell)))
    with open(os.path.join(out_dir, name + ".txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "assets", "printfonts")
    os.makedirs(out_dir, exist_ok=True)
    for name in ("5x8", "6x10", "8x13", "10x20"):
        make(name, out_dir)


if __name__ == "__main__":
    main()
