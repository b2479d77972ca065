#!/usr/bin/env python3
"""Draws the program's icon, a diskette with two arrows that pass each other,
and writes it as a Windows .ico with 16, 32 and 48 pixel images.

    python3 scripts/make-icon.py [OUT.ico] [--preview OUT.png]

The drawing is a handful of flat shapes on a 48-unit square, sampled 8 x 8
times per pixel, so that every size comes from the one source. Each image is
stored as a 32-bit bitmap with its mask (the form every Windows reads);
--preview also writes a PNG of the three sizes, enlarged, to look at.
Only the standard library is used, so the icon can be remade anywhere.
"""

import os
import struct
import sys
import zlib

SIZES = (16, 32, 48)
GRID = 48.0
SAMPLES = 8

BODY = (0x24, 0x4A, 0x8C)
EDGE = (0x16, 0x2E, 0x5C)
SHUTTER = (0xC9, 0xCF, 0xD6)
LABEL = (0xF7, 0xF5, 0xEE)
TO_MEDIUM = (0x2F, 0xA3, 0x4A)
FROM_MEDIUM = (0xE8, 0x76, 0x1C)


def rect(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def right_arrow(x0, x1, y, shaft, head_length, head_height):
    neck = x1 - head_length
    return [(x0, y - shaft / 2), (neck, y - shaft / 2),
            (neck, y - head_height / 2), (x1, y),
            (neck, y + head_height / 2), (neck, y + shaft / 2),
            (x0, y + shaft / 2)]


def mirrored(points, axis):
    return [(2 * axis - x, y) for x, y in points]


# Painted in order, later shapes over earlier ones: (colour, outline).
# The body has the clipped corner that tells a diskette's front from its back.
SHAPES = [
    (EDGE, [(2, 2), (40, 2), (46, 8), (46, 46), (2, 46)]),
    (BODY, [(4, 4), (39.2, 4), (44, 8.8), (44, 44), (4, 44)]),
    (SHUTTER, rect(13, 4, 35, 18)),
    (BODY, rect(27, 6.5, 32, 15.5)),
    (LABEL, rect(8, 22, 40, 44)),
    (TO_MEDIUM, right_arrow(10, 38, 28.5, 4.5, 9, 10.5)),
    (FROM_MEDIUM, mirrored(right_arrow(10, 38, 38, 4.5, 9, 10.5), 24)),
]


def inside(points, x, y):
    """Even-odd rule: true when (x, y) lies inside the closed outline."""
    result = False
    count = len(points)
    for i in range(count):
        ax, ay = points[i]
        bx, by = points[(i + 1) % count]
        if (ay > y) != (by > y):
            if x < ax + (y - ay) * (bx - ax) / (by - ay):
                result = not result
    return result


def render(size):
    """Rows of (r, g, b, a) pixels, top row first, straight alpha."""
    scale = GRID / size
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            red = green = blue = cover = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * scale
                    y = (py + (sy + 0.5) / SAMPLES) * scale
                    colour = None
                    for fill, points in SHAPES:
                        if inside(points, x, y):
                            colour = fill
                    if colour is not None:
                        red += colour[0]
                        green += colour[1]
                        blue += colour[2]
                        cover += 1
            if cover == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(red / cover), round(green / cover),
                            round(blue / cover),
                            round(255 * cover / SAMPLES ** 2)))
        rows.append(row)
    return rows


def bitmap_image(rows):
    """One icon image: header, BGRA pixels bottom-up, then the AND mask."""
    size = len(rows)
    pixels = bytearray()
    for row in reversed(rows):
        for red, green, blue, alpha in row:
            pixels += bytes((blue, green, red, alpha))
    mask_stride = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, pixel in enumerate(row):
            if pixel[3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    # The height counts the colour bitmap and the mask together.
    header = struct.pack('<IiiHHIIiiII', 40, size, 2 * size, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def icon_file(images):
    directory = struct.pack('<HHH', 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b''
    data = b''
    for size, image in images:
        entries += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1,
                               32, len(image), offset + len(data))
        data += image
    return directory + entries + data


def png_file(rows):
    def chunk(kind, body):
        return (struct.pack('>I', len(body)) + kind + body +
                struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF))
    height = len(rows)
    width = len(rows[0])
    raw = b''.join(b'\0' + bytes(v for pixel in row for v in pixel)
                   for row in rows)
    return (b'\x89PNG\r\n\x1a\n' +
            chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def preview(renders, zoom=6, gap=8):
    """The sizes side by side at their own size, then enlarged, on grey."""
    background = (0xB0, 0xB4, 0xB8, 255)
    width = gap + sum(size * zoom + gap for size in SIZES)
    height = gap * 3 + max(SIZES) + max(SIZES) * zoom
    canvas = [[background] * width for _ in range(height)]

    def paste(rows, left, top, factor):
        for y, row in enumerate(rows):
            for x, (red, green, blue, alpha) in enumerate(row):
                for dy in range(factor):
                    for dx in range(factor):
                        under = canvas[top + y * factor + dy][left + x * factor + dx]
                        mix = [round((c * alpha + u * (255 - alpha)) / 255)
                               for c, u in zip((red, green, blue), under)]
                        canvas[top + y * factor + dy][left + x * factor + dx] = (
                            mix[0], mix[1], mix[2], 255)

    left = gap
    for size in SIZES:
        paste(renders[size], left, gap, 1)
        paste(renders[size], left, gap * 2 + max(SIZES), zoom)
        left += size * zoom + gap
    return png_file(canvas)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, '..', 'assets', 'tarnis.ico')
    preview_out = None
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == '--preview' and args:
            preview_out = args.pop(0)
        elif not arg.startswith('-'):
            out = arg
        else:
            sys.stderr.write(__doc__)
            return 2
    renders = {size: render(size) for size in SIZES}
    with open(out, 'wb') as f:
        f.write(icon_file([(size, bitmap_image(renders[size]))
                           for size in SIZES]))
    if preview_out:
        with open(preview_out, 'wb') as f:
            f.write(preview(renders))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
