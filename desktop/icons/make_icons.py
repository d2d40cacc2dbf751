#!/usr/bin/env python3
"""Draws the application icon at every size the package needs and writes the icon files
beside this script, and the 32 x 32 default window icon as raw RGBA into
desktop/src/window_icon.cpp. Run it again after changing the drawing; its output is committed."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = (0x3B, 0x9E, 0x8F)     # gradient of the tile, top to bottom
BOTTOM = (0x1E, 0x4E, 0x8C)
SUB = 4                      # samples per pixel side


def inside_tile(x, y):
    m, r = 0.0625, 0.19      # margin and corner radius, in units of the icon's side
    lo, hi = m + r, 1 - m - r
    if not (m <= x <= 1 - m and m <= y <= 1 - m):
        return False
    cx, cy = min(max(x, lo), hi), min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_mark(x, y):
    """A dot and two arcs, as feeds are drawn: the page fills as the arcs go out."""
    ox, oy = 0.30, 0.70
    d = math.hypot(x - ox, y - oy)
    if d <= 0.075:
        return True
    if x < ox - 0.02 or y > oy + 0.02:
        return False
    return 0.21 <= d <= 0.30 or 0.37 <= d <= 0.46


def draw(size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            a = r = g = b = 0.0
            for sy in range(SUB):
                for sx in range(SUB):
                    x = (px + (sx + 0.5) / SUB) / size
                    y = (py + (sy + 0.5) / SUB) / size
                    if not inside_tile(x, y):
                        continue
                    if inside_mark(x, y):
                        c = (255, 255, 255)
                    else:
                        c = tuple(t + (bt - t) * y for t, bt in zip(TOP, BOTTOM))
                    a += 1
                    r, g, b = r + c[0], g + c[1], b + c[2]
            n = SUB * SUB
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return header + entries + blobs


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    small, large, double = draw(32), draw(128), draw(256)
    write("32x32.png", png(small))
    write("128x128.png", png(large))
    write("128x128@2x.png", png(double))
    write("icon.icns", icns([(b"ic07", png(large)), (b"ic08", png(double)), (b"ic13", png(double))]))
    write("icon.ico", ico([(32, png(small)), (256, png(double))]))

    raw = b"".join(small)
    assert len(raw) == 4096
    lines = []
    for i in range(0, len(raw), 16):
        lines.append("    " + ", ".join("0x%02x" % v for v in raw[i:i + 16]) + ",")
    source = ("// The default window icon, drawn by desktop/icons/make_icons.py as icons/32x32.png is.\n"
              "// Generated: change the drawing and run the script again.\n"
              "#include \"window_icon.h\"\n\n"
              "namespace desktop {\n\n"
              "const std::array<unsigned char, kWindowIconSize * kWindowIconSize * 4> kWindowIcon = {\n" +
              "\n".join(lines) + "\n};\n\n}  // namespace desktop\n")
    with open(os.path.join(HERE, "..", "src", "window_icon.cpp"), "w") as f:
        f.write(source)


if __name__ == "__main__":
    main()
