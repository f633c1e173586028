#!/usr/bin/env python3
"""Generates the bundled sample images in examples/ (deterministic, no third-party modules).

Run once by a developer; the results are committed. Needs cjpeg, exiv2, ppm2tiff, gif2rgb
(Debian: libjpeg-turbo-progs, exiv2, libtiff-tools, giflib-tools)."""
import math, os, struct, subprocess, sys, tempfile, zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")


def landscape(w, h, sun=(0.72, 0.28), hue=0.0):
    px = bytearray(w * h * 3)
    for y in range(h):
        fy = y / h
        for x in range(w):
            fx = x / w
            # sky gradient
            r = int(90 + 140 * fy + 20 * hue)
            g = int(140 + 80 * fy)
            b = int(230 - 60 * fy)
            d = math.hypot(fx - sun[0], (fy - sun[1]) * h / w)
            if d < 0.07:
                r, g, b = 255, 236, 150
            elif d < 0.12:
                t = (d - 0.07) / 0.05
                r = int(255 * (1 - t) + r * t); g = int(220 * (1 - t) + g * t); b = int(150 * (1 - t) + b * t)
            ridge1 = 0.55 + 0.08 * math.sin(fx * 7.0 + 1.3) + 0.04 * math.sin(fx * 23.0)
            ridge2 = 0.70 + 0.05 * math.sin(fx * 5.0 + 0.2) + 0.03 * math.sin(fx * 31.0 + 2.0)
            if fy > ridge2:
                shade = (fy - ridge2) * 2
                r, g, b = int(40 + 40 * shade), int(110 + 50 * shade), int(50 + 20 * shade)
                if (x * 7 + y * 13) % 17 == 0:
                    r, g, b = r + 25, g + 25, b
            elif fy > ridge1:
                shade = (fy - ridge1) * 3
                r, g, b = int(95 + 30 * shade), int(100 + 20 * shade), int(130 - 10 * shade)
            i = (y * w + x) * 3
            px[i:i + 3] = bytes((min(r, 255), min(g, 255), min(b, 255)))
    return px


def write_ppm(path, w, h, px):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(px)


def write_png(path, w, h, px):
    raw = b"".join(b"\x00" + bytes(px[y * w * 3:(y + 1) * w * 3]) for y in range(h))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1)))
        f.write(chunk(b"tEXt", b"Title\x00Sunset over the hills"))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def write_bmp(path, w, h, px):
    stride = (w * 3 + 3) & ~3
    data = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray()
        for x in range(w):
            i = (y * w + x) * 3
            row += bytes((px[i + 2], px[i + 1], px[i]))
        row += b"\x00" * (stride - w * 3)
        data += row
    hdr = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 3780, 3780, 0, 0)
    with open(path, "wb") as f:
        f.write(hdr + info + data)


def lzw_encode(indices, min_code_size):
    clear, eoi = 1 << min_code_size, (1 << min_code_size) + 1
    out, bitbuf, nbits = bytearray(), 0, 0
    def emit(code, size):
        nonlocal bitbuf, nbits
        bitbuf |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bitbuf & 0xFF); bitbuf >>= 8; nbits -= 8
    table = {(i,): i for i in range(clear)}
    size, nxt = min_code_size + 1, eoi + 1
    emit(clear, size)
    cur = ()
    for v in indices:
        cand = cur + (v,)
        if cand in table:
            cur = cand
            continue
        emit(table[cur], size)
        if nxt < 4096:
            table[cand] = nxt; nxt += 1
            if nxt > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear, size)
            table = {(i,): i for i in range(clear)}
            size, nxt = min_code_size + 1, eoi + 1
        cur = (v,)
    if cur:
        emit(table[cur], size)
    emit(eoi, size)
    if nbits:
        out.append(bitbuf & 0xFF)
    return bytes(out)


def write_gif(path, w, h, px):
    palette, indices = [], []
    for i in range(0, len(px), 3):
        c = bytes(px[i:i + 3])
        if c not in palette:
            palette.append(c)
        indices.append(palette.index(c))
    bits = max(1, (len(palette) - 1).bit_length())
    palette += [b"\x00\x00\x00"] * ((1 << bits) - len(palette))
    data = lzw_encode(indices, max(2, bits))
    with open(path, "wb") as f:
        f.write(b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80 | ((bits - 1) << 4) | (bits - 1), 0, 0))
        f.write(b"".join(palette))
        comment = b"Pixmill sample tiles"
        f.write(b"\x21\xfe" + bytes([len(comment)]) + comment + b"\x00")
        f.write(b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0) + bytes([max(2, bits)]))
        for i in range(0, len(data), 255):
            blk = data[i:i + 255]
            f.write(bytes([len(blk)]) + blk)
        f.write(b"\x00\x3b")


def tiles(w, h):
    px = bytearray(w * h * 3)
    colours = [(220, 60, 50), (240, 200, 60), (60, 160, 90), (50, 110, 200), (150, 80, 170), (240, 240, 240)]
    for y in range(h):
        for x in range(w):
            c = colours[((x // 32) + (y // 32) * 2) % len(colours)]
            if x % 32 < 2 or y % 32 < 2:
                c = (30, 30, 30)
            i = (y * w + x) * 3
            px[i:i + 3] = bytes(c)
    return px


def main():
    os.makedirs(OUT, exist_ok=True)
    tmp = tempfile.mkdtemp()
    # JPEG with EXIF (camera-like tags and GPS).
    w, h = 640, 427
    write_ppm(os.path.join(tmp, "a.ppm"), w, h, landscape(w, h))
    jpg = os.path.join(OUT, "hills.jpg")
    subprocess.run(["cjpeg", "-quality", "88", "-outfile", jpg, os.path.join(tmp, "a.ppm")], check=True)
    subprocess.run(["exiv2", "-q",
                    "-M", "set Exif.Image.Make Pixmill Sample Camera",
                    "-M", "set Exif.Image.Model PX-100",
                    "-M", "set Exif.Image.XResolution 240/1",
                    "-M", "set Exif.Image.YResolution 240/1",
                    "-M", "set Exif.Image.ResolutionUnit 2",
                    "-M", "set Exif.Photo.DateTimeOriginal 2026:06:21 19:45:00",
                    "-M", "set Exif.GPSInfo.GPSLatitudeRef N",
                    "-M", "set Exif.GPSInfo.GPSLatitude 47/1 30/1 0/1",
                    "-M", "set Exif.GPSInfo.GPSLongitudeRef E",
                    "-M", "set Exif.GPSInfo.GPSLongitude 8/1 15/1 0/1",
                    "mo", jpg], check=True)
    # PNG with a text chunk and 72 DPI.
    w, h = 480, 320
    write_png(os.path.join(OUT, "sunset.png"), w, h, landscape(w, h, sun=(0.3, 0.45), hue=2.0))
    # LZW TIFF, portrait.
    w, h = 320, 480
    write_ppm(os.path.join(tmp, "p.ppm"), w, h, landscape(w, h, sun=(0.5, 0.2)))
    subprocess.run(["ppm2tiff", "-c", "lzw", "-R", "150", os.path.join(tmp, "p.ppm"),
                    os.path.join(OUT, "valley.tif")], check=True)
    # BMP tiles.
    w, h = 256, 192
    write_bmp(os.path.join(OUT, "tiles.bmp"), w, h, tiles(w, h))
    # GIF (paletted) from the tiles, with a comment.
    write_gif(os.path.join(OUT, "tiles.gif"), w, h, tiles(w, h))

if __name__ == "__main__":
    sys.exit(main())
