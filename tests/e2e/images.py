"""Small image helpers for the end-to-end tests (standard library only):
noise-like test patterns, PNG writing and reading, and reading `xwd` dumps."""

import random
import struct
import zlib


class Image:
    """RGBA pixels, rows top to bottom."""

    def __init__(self, width, height, pixels):
        self.width, self.height, self.pixels = width, height, bytes(pixels)

    def pixel(self, x, y):
        i = (y * self.width + x) * 4
        return tuple(self.pixels[i:i + 4])

    def crop(self, x, y, width, height):
        rows = []
        for row in range(y, y + height):
            start = (row * self.width + x) * 4
            rows.append(self.pixels[start:start + width * 4])
        return Image(width, height, b"".join(rows))


def noise(width, height, seed=1):
    """Opaque noise: every small block differs, so an off-by-one shows."""
    rng = random.Random(seed)
    data = bytearray(rng.getrandbits(8) for _ in range(width * height * 3))
    rgba = bytearray(width * height * 4)
    rgba[0::4], rgba[1::4], rgba[2::4] = data[0::3], data[1::3], data[2::3]
    rgba[3::4] = b"\xff" * (width * height)
    return Image(width, height, rgba)


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_png(path, image):
    raw = b"".join(b"\x00" + image.pixels[y * image.width * 4:(y + 1) * image.width * 4]
                   for y in range(image.height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(_chunk(b"IHDR", struct.pack(">IIBBBBB", image.width, image.height, 8, 6, 0, 0, 0)))
        f.write(_chunk(b"IDAT", zlib.compress(raw, 1)))
        f.write(_chunk(b"IEND", b""))


def read_png(path):
    """Decodes 8-bit RGBA or RGB PNGs without interlacing; checks every CRC."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, f"bad CRC in {kind}"
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, f"unsupported PNG {header}"
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    out = bytearray()
    previous = bytearray(stride)
    pos = 0
    for _ in range(height):
        kind = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + predictor) & 255
        out += line
        previous = line
    if channels == 3:
        rgba = bytearray(width * height * 4)
        rgba[0::4], rgba[1::4], rgba[2::4] = out[0::3], out[1::3], out[2::3]
        rgba[3::4] = b"\xff" * (width * height)
        out = rgba
    return Image(width, height, out), header


def xwd_pixels(data, points):
    """The RGB values at the given (x, y) points of a 24/32-bit TrueColor `xwd` dump."""
    fields = struct.unpack(">25I", data[:100])
    header_size, width = fields[0], fields[4]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks = fields[14:17]
    ncolors = fields[19]
    assert bits_per_pixel in (24, 32), f"unsupported dump ({bits_per_pixel} bits)"
    size = bits_per_pixel // 8
    base = header_size + ncolors * 12
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    result = []
    for x, y in points:
        at = base + y * bytes_per_line + x * size
        value = int.from_bytes(data[at:at + size], "little" if byte_order == 0 else "big")
        result.append(tuple((value & m) >> s for m, s in zip(masks, shifts)))
    return result
