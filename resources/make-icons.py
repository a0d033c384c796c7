#!/usr/bin/env python3
"""Draws the program's icon, a closed cardboard archive box, as PNG files of 16, 24, 32, 48
and 256 pixels into icons/. Needs only the standard library: each convex shape is filled with
4 x 4 samples per pixel and laid over the shapes before it."""
import os
import struct
import zlib

# Shapes in a unit square, back to front: (colour RGBA, convex polygon).
OUTLINE = (70, 44, 20, 255)
SHAPES = [
    # the box's outline, drawn a little larger than its faces
    (OUTLINE, [(0.50, 0.09), (0.94, 0.28), (0.94, 0.77), (0.50, 0.96), (0.06, 0.77), (0.06, 0.28)]),
    ((232, 186, 120, 255), [(0.11, 0.30), (0.50, 0.14), (0.89, 0.30), (0.50, 0.46)]),  # lid
    ((204, 146, 78, 255), [(0.11, 0.32), (0.49, 0.48), (0.49, 0.91), (0.11, 0.75)]),  # left face
    ((170, 112, 52, 255), [(0.51, 0.48), (0.89, 0.32), (0.89, 0.75), (0.51, 0.91)]),  # right face
    # packing tape across the lid and down the left face
    ((250, 226, 170, 255), [(0.27, 0.235), (0.34, 0.205), (0.73, 0.365), (0.66, 0.395)]),
    ((250, 226, 170, 255), [(0.26, 0.385), (0.33, 0.415), (0.33, 0.60), (0.26, 0.57)]),
    # the label on the right face
    ((248, 248, 240, 255), [(0.60, 0.58), (0.81, 0.49), (0.81, 0.62), (0.60, 0.71)]),
    ((120, 120, 120, 255), [(0.63, 0.61), (0.78, 0.545), (0.78, 0.565), (0.63, 0.63)]),
    ((120, 120, 120, 255), [(0.63, 0.65), (0.72, 0.61), (0.72, 0.63), (0.63, 0.67)]),
]
SAMPLES = 4


def inside(poly, x, y):
    sign = 0
    for (x1, y1), (x2, y2) in zip(poly, poly[1:] + poly[:1]):
        cross = (x2 - x1) * (y - y1) - (y2 - y1) * (x - x1)
        if cross != 0:
            if sign == 0:
                sign = 1 if cross > 0 else -1
            elif (cross > 0) != (sign > 0):
                return False
    return True


def coverage(poly, size, px, py):
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            hits += inside(poly, x, y)
    return hits / (SAMPLES * SAMPLES)


def render(size):
    pixels = [[(0.0, 0.0, 0.0, 0.0)] * size for _ in range(size)]
    for colour, poly in SHAPES:
        xs = [p[0] for p in poly]
        ys = [p[1] for p in poly]
        x0, x1 = int(min(xs) * size), min(size, int(max(xs) * size) + 1)
        y0, y1 = int(min(ys) * size), min(size, int(max(ys) * size) + 1)
        for py in range(y0, y1):
            for px in range(x0, x1):
                a = coverage(poly, size, px, py) * colour[3] / 255
                if a == 0:
                    continue
                r, g, b, da = pixels[py][px]
                out_a = a + da * (1 - a)
                mix = [(c / 255 * a + d * da * (1 - a)) / out_a for c, d in zip(colour, (r, g, b))]
                pixels[py][px] = (mix[0], mix[1], mix[2], out_a)
    return pixels


def write_png(path, pixels):
    size = len(pixels)
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes(round(v * 255) for v in (r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icons")
    os.makedirs(out, exist_ok=True)
    for size in (16, 24, 32, 48, 256):
        write_png(os.path.join(out, f"{size}.png"), render(size))


if __name__ == "__main__":
    main()
