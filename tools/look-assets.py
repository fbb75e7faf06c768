#!/usr/bin/python3
# Makes the page's look/ assets from installed tools: the mark (SVG), the touch
# icon (PNG, drawn here), the text face (the geist npm package's variable
# TrueType file, cut to Latin, Latin Extended and Cyrillic with fonttools) and
# the symbol face (two glyphs drawn here, written as WOFF2).
#
#   /usr/bin/python3 tools/look-assets.py [OUT_DIR]
#
# Needs Debian's python3-fonttools and python3-brotli, and `npm ci` done. The
# outputs are committed; running it again gives the same bytes.
import os
import shutil
import struct
import sys
import zlib

from fontTools import subset
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'source', 'norvo-os-remote-control', 'look')
GEIST = os.path.join(ROOT, 'node_modules', 'geist')
GEIST_TTF = os.path.join(GEIST, 'dist', 'fonts', 'geist-sans', 'Geist-Variable.ttf')

DARK = (0x12, 0x30, 0x39)
PALE = (0xC3, 0xE2, 0xDC)
# The two rounded squares on the 32 x 32 box: (x, y, size, radius).
BACK = (2, 2, 19, 5)
FRONT = (11, 11, 19, 5)

# A fixed time for the fonts' head tables (2026-01-01, seconds since 1904), so
# that the output does not change with the day it was made.
FONT_TIME = 3849984000


def mark_svg():
    def rect(box, colour):
        x, y, s, r = box
        return f'<rect x="{x}" y="{y}" width="{s}" height="{s}" rx="{r}" fill="#{colour[0]:02X}{colour[1]:02X}{colour[2]:02X}"/>'

    return (
        '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" width="512" height="512">'
        + rect(BACK, DARK)
        + rect(FRONT, PALE)
        + '</svg>\n'
    )


def coverage(px, py, box, scale, samples=4):
    """How much of the pixel (px, py) the rounded square covers, from a grid of samples."""
    x, y, s, r = (v * scale for v in box)
    inside = 0
    for j in range(samples):
        for i in range(samples):
            sx = px + (i + 0.5) / samples
            sy = py + (j + 0.5) / samples
            if sx < x or sx > x + s or sy < y or sy > y + s:
                continue
            cx = min(max(sx, x + r), x + s - r)
            cy = min(max(sy, y + r), y + s - r)
            if (sx - cx) ** 2 + (sy - cy) ** 2 <= r * r:
                inside += 1
    return inside / (samples * samples)


def icon_png(size=256):
    scale = size / 32
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            a_back = coverage(px, py, BACK, scale)
            a_front = coverage(px, py, FRONT, scale)
            # the pale square over the dark one ("over" in straight alpha)
            alpha = a_front + a_back * (1 - a_front)
            if alpha == 0:
                row += b'\0\0\0\0'
                continue
            rgb = [(PALE[c] * a_front + DARK[c] * a_back * (1 - a_front)) / alpha for c in range(3)]
            row += bytes(round(v) for v in rgb) + bytes([round(alpha * 255)])
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b'')


# Latin, Latin-1, Latin Extended A and B, IPA and spacing marks, combining marks,
# Cyrillic and its supplement, Latin Extended Additional, punctuation, currency,
# letter-like symbols, arrows, mathematical operators and the ligatures.
TEXT_RANGES = [(0x20, 0x36F), (0x400, 0x52F), (0x1E00, 0x1EFF), (0x2000, 0x206F), (0x20A0, 0x20CF),
               (0x2100, 0x21FF), (0x2200, 0x22FF), (0xFB00, 0xFB06)]


def text_face(path):
    options = subset.Options()
    options.layout_features = ['*']
    options.name_IDs = ['*']
    options.name_languages = ['*']
    options.notdef_outline = True
    options.glyph_names = False
    options.recalc_timestamp = False
    font = subset.load_font(GEIST_TTF, options)
    sub = subset.Subsetter(options)
    sub.populate(unicodes=[u for a, b in TEXT_RANGES for u in range(a, b + 1)])
    sub.subset(font)
    font['head'].modified = FONT_TIME
    subset.save_font(font, path, options)


def symbol_face(path):
    upm = 1000
    glyphs = {}

    def draw(contours):
        pen = TTGlyphPen(None)
        for contour in contours:
            pen.moveTo(contour[0])
            for point in contour[1:]:
                pen.lineTo(point)
            pen.closePath()
        return pen.glyph()

    glyphs['.notdef'] = draw([[(50, 0), (50, 700), (450, 700), (450, 0)], [(100, 50), (400, 50), (400, 650), (100, 650)]])
    # U+2302: a house, walls and a pitched roof, drawn as an outline.
    glyphs['house'] = draw([
        [(100, 0), (100, 420), (400, 720), (700, 420), (700, 0)],
        [(190, 90), (610, 90), (610, 382), (400, 592), (190, 382)],
    ])
    # U+23BF: a vertical stroke that turns right along the baseline.
    glyphs['corner'] = draw([[(110, 0), (110, 760), (200, 760), (200, 90), (640, 90), (640, 0)]])

    order = ['.notdef', 'house', 'corner']
    fb = FontBuilder(upm, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x2302: 'house', 0x23BF: 'corner'})
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({'.notdef': (500, 50), 'house': (800, 100), 'corner': (740, 110)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({'familyName': 'Norvo Marks', 'styleName': 'Regular'})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    font = fb.font
    font['head'].created = FONT_TIME
    font['head'].modified = FONT_TIME
    font.recalcTimestamp = False
    font.flavor = 'woff2'
    font.save(path)


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, 'mark.svg'), 'w', encoding='ascii') as f:
        f.write(mark_svg())
    with open(os.path.join(OUT, 'icon_256x256.png'), 'wb') as f:
        f.write(icon_png())
    text_face(os.path.join(OUT, 'geist.ttf'))
    symbol_face(os.path.join(OUT, 'marks.woff2'))
    shutil.copyfile(os.path.join(GEIST, 'LICENSE.txt'), os.path.join(OUT, 'geist-LICENSE.txt'))
    for name in sorted(os.listdir(OUT)):
        if not name.endswith('.js'):
            print(f'{name}\t{os.path.getsize(os.path.join(OUT, name))}')


if __name__ == '__main__':
    main()
