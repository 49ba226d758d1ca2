#!/usr/bin/python3
"""Makes src/lib/components/icon-font.css from src/lib/components/icons.json.

The icons are outline drawings on a 24 x 24 grid, stroked 2 wide with round caps and joins. The
page shows them as the glyphs of a font made here, with the icon of index i at U+E000 + i: WebKit
paints glyphs with the page's text, where inline SVG paths would each need a GPU path render
(shaders compiled before the first frame). Run it after changing icons.json; the page's tests
check that the style sheet was made from the icons.json beside it. Needs python3-fontforge.
"""
import base64
import hashlib
import json
import os
import sys
import tempfile

import fontforge

HERE = os.path.dirname(os.path.abspath(__file__))
COMPONENTS = os.path.join(HERE, '..', 'src', 'lib', 'components')
UNIT = 50  # font units per unit of the 24 x 24 grid
FIRST = 0xE000


def make_font(icons, folder):
    font = fontforge.font()
    font.fontname = font.familyname = font.fullname = 'vlm-icons'
    font.em = 24 * UNIT
    font.ascent, font.descent = 24 * UNIT, 0
    font.encoding = 'UnicodeBmp'
    for index, (name, drawing) in enumerate(icons.items()):
        svg = os.path.join(folder, name + '.svg')
        with open(svg, 'w') as out:
            out.write(f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24">{drawing}</svg>')
        glyph = font.createChar(FIRST + index, name)
        glyph.importOutlines(svg)
        glyph.stroke('circular', 2 * UNIT, 'round', 'round')
        glyph.removeOverlap()
        glyph.correctDirection()
        glyph.width = 24 * UNIT
    woff2 = os.path.join(folder, 'icons.woff2')
    font.generate(woff2)
    with open(woff2, 'rb') as data:
        return data.read()


def main():
    source = os.path.join(COMPONENTS, 'icons.json')
    with open(source, 'rb') as data:
        raw = data.read()
    icons = json.loads(raw)
    with tempfile.TemporaryDirectory() as folder:
        woff2 = make_font(icons, folder)
    lines = [
        '/* Made by scripts/icon-font.py from icons.json; do not edit. */',
        f'/* icons.json sha256 {hashlib.sha256(raw).hexdigest()} */',
        '@font-face {',
        '\tfont-family: vlm-icons;',
        f"\tsrc: url(data:font/woff2;base64,{base64.b64encode(woff2).decode()}) format('woff2');",
        '\tfont-display: block;',
        '}',
    ]
    for index, name in enumerate(icons):
        lines.append(f".icon-{name}::before {{\n\tcontent: '\\{FIRST + index:x}';\n}}")
    with open(os.path.join(COMPONENTS, 'icon-font.css'), 'w') as out:
        out.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    sys.exit(main())
