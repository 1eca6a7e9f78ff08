#!/usr/bin/env python3
"""Draws the stub's artwork: the progress window's clip and the program icon.

    make_artwork.py clip OUT.avi   a RIFF AVI, one uncompressed 32-bit video
                                   stream of 199x133 pixels, 12 frames at 15
                                   frames per second, no sound
    make_artwork.py icon OUT.ico   the icon in 16, 32, 48 and 256 pixels

Drawn here, with the standard library only, so that no binary artwork lives
in the repository and every build makes the same bytes; a vendor replaces
either with its own (SFX_PROGRESS_CLIP, SFX_ICON).

The clip: a box with an arrow that gently drops into it, inside a ring of
twelve dots whose highlight turns once per loop, on the window's grey
behind a thin rounded frame that follows the window's rounded corners. The
animation control shows the clip with a transparent background: pixels of
the colour of the first frame's top-left pixel show the window's own
background brush. That colour is the grey of button faces, so the edges,
smoothed against it, blend into whatever grey the system uses.
"""
import math
import struct
import sys
import zlib

# Colours as (r, g, b).
FACE = (240, 240, 240)          # button-face grey; also the clip's transparent colour
FRAME_LINE = (160, 168, 180)
RING_HEAD = (0, 99, 191)
RING_TAIL = (196, 208, 224)
BOX_BODY = (58, 118, 196)
BOX_DARK = (31, 74, 138)
BOX_LID = (92, 150, 222)
ARROW = (38, 150, 70)
ARROW_DARK = (24, 105, 48)

CLIP_W, CLIP_H, FRAMES, USEC_PER_FRAME = 199, 133, 12, 66667


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


# Signed distances (negative inside) of the shapes the artwork is made of.
def sd_circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def sd_round_rect(x, y, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def sd_convex(x, y, points):
    """Distance to a convex polygon given clockwise in screen coordinates
    (exact near the edges, which is all the smoothing needs)."""
    d = -1e9
    n = len(points)
    for i in range(n):
        ax, ay = points[i]
        bx, by = points[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        length = math.hypot(ex, ey)
        # Outward normal of a clockwise polygon in y-down coordinates.
        nx, ny = ey / length, -ex / length
        d = max(d, (x - ax) * nx + (y - ay) * ny)
    return d


def coverage(d):
    """Area of a pixel inside a shape whose edge is `d` away from its centre."""
    return clamp01(0.5 - d)


class Canvas:
    def __init__(self, w, h, background, alpha):
        self.w, self.h = w, h
        self.rgb = [list(background) for _ in range(w * h)]
        self.a = [alpha] * (w * h)

    def paint(self, bbox, colour, sdf):
        """Blends `colour` over the pixels of `bbox` by the shape's coverage."""
        x0, y0, x1, y1 = bbox
        for y in range(max(0, int(y0) - 1), min(self.h, int(y1) + 2)):
            for x in range(max(0, int(x0) - 1), min(self.w, int(x1) + 2)):
                c = coverage(sdf(x + 0.5, y + 0.5))
                if c <= 0.0:
                    continue
                i = y * self.w + x
                rgb = colour(x + 0.5, y + 0.5) if callable(colour) else colour
                self.rgb[i] = list(mix(self.rgb[i], rgb, c))
                self.a[i] = self.a[i] + (1.0 - self.a[i]) * c

    def bgra_rows_bottom_up(self, straight_alpha):
        out = bytearray()
        for y in reversed(range(self.h)):
            for x in range(self.w):
                i = y * self.w + x
                r, g, b = (int(round(v)) for v in self.rgb[i])
                a = int(round(self.a[i] * 255)) if straight_alpha else 0
                out += bytes((b, g, r, a))
        return bytes(out)


def draw_box_and_arrow(canvas, cx, cy, s, drop, background):
    """The program's motif: an open box with an arrow dropping into it,
    centred at cx, cy and `s` pixels high; `drop` moves the arrow down."""
    u = s / 100.0
    box = (cx - 40 * u, cy + 6 * u, cx + 40 * u, cy + 48 * u)
    lid = (cx - 44 * u, cy - 6 * u, cx + 44 * u, cy + 8 * u)
    edge = max(1.0, 3 * u)

    def shaded(x, y):
        t = clamp01((y - box[1]) / (box[3] - box[1]))
        return mix(BOX_BODY, BOX_DARK, 0.45 * t)

    canvas.paint(lid, BOX_DARK, lambda x, y: sd_round_rect(x, y, *lid, 4 * u))
    canvas.paint(lid, BOX_LID,
                 lambda x, y: sd_round_rect(x, y, lid[0] + edge, lid[1] + edge,
                                            lid[2] - edge, lid[3] - edge, 3 * u))
    # The box's open slot, where the arrow goes in.
    slot = (cx - 20 * u, cy - 2 * u, cx + 20 * u, cy + 4 * u)
    canvas.paint(slot, BOX_DARK, lambda x, y: sd_round_rect(x, y, *slot, 2.5 * u))

    top = cy - 44 * u + drop
    shaft = (cx - 10 * u, top, cx + 10 * u, top + 34 * u)
    head = [(cx - 26 * u, top + 26 * u), (cx + 26 * u, top + 26 * u), (cx, top + 52 * u)]
    head_in = [(cx - 26 * u + 2.4 * edge, top + 26 * u + edge),
               (cx + 26 * u - 2.4 * edge, top + 26 * u + edge),
               (cx, top + 52 * u - 2.2 * edge)]
    arrow_box = (cx - 27 * u, top - 1, cx + 27 * u, top + 53 * u)

    def arrow(x, y, grow):
        return min(sd_round_rect(x, y, shaft[0] - grow, shaft[1] - grow,
                                 shaft[2] + grow, shaft[3], 3 * u),
                   sd_convex(x, y, head if grow else head_in))

    canvas.paint(arrow_box, ARROW_DARK, lambda x, y: arrow(x, y, edge))
    canvas.paint(arrow_box, ARROW, lambda x, y: arrow(x, y, 0.0))
    # The front of the box, drawn last: the arrow's tip goes in behind it.
    canvas.paint(box, BOX_DARK, lambda x, y: sd_round_rect(x, y, *box, 6 * u))
    canvas.paint(box, shaded,
                 lambda x, y: sd_round_rect(x, y, box[0] + edge, box[1] + edge,
                                            box[2] - edge, box[3] - edge, 5 * u))


def clip_frame(n):
    canvas = Canvas(CLIP_W, CLIP_H, FACE, 1.0)
    w, h = CLIP_W, CLIP_H
    # A thin frame along the window's rounded outline (its region is the
    # rounded rectangle 0,0 to w+1,h+1 with corners of 15 by 15).
    ring = lambda x, y: abs(sd_round_rect(x, y, 0.5, 0.5, w - 0.5, h - 0.5, 7.0)) - 0.5
    canvas.paint((0, 0, w, h), FRAME_LINE, ring)

    cx, cy, radius = w / 2.0, h / 2.0, 44.0
    for k in range(FRAMES):
        # Dot k sits at k o'clock; the head is at dot n and the trail follows.
        angle = 2 * math.pi * k / FRAMES
        x = cx + radius * math.sin(angle)
        y = cy - radius * math.cos(angle)
        age = (n - k) % FRAMES               # 0 for the head
        t = min(age / 8.0, 1.0)
        colour = mix(RING_HEAD, RING_TAIL, t ** 0.8)
        r = 5.2 - 1.6 * t
        canvas.paint((x - r, y - r, x + r, y + r), colour,
                     lambda px, py, x=x, y=y, r=r: sd_circle(px, py, x, y, r))

    # The arrow sinks and rises once per loop, smoothly.
    drop = 3.0 * (1 - math.cos(2 * math.pi * n / FRAMES)) / 2
    draw_box_and_arrow(canvas, cx, cy + 2, 52.0, drop, FACE)
    # The frame's first pixel must stay exactly the transparent colour.
    assert tuple(round(v) for v in canvas.rgb[0]) == FACE
    return canvas.bgra_rows_bottom_up(straight_alpha=False)


def chunk(fourcc, data):
    pad = b"\0" if len(data) % 2 else b""
    return fourcc + struct.pack("<I", len(data)) + data + pad


def riff_list(kind, fourcc, body):
    return kind + struct.pack("<I", len(body) + 4) + fourcc + body


def write_clip(path):
    frames = [clip_frame(n) for n in range(FRAMES)]
    frame_size = len(frames[0])
    avih = struct.pack("<14I", USEC_PER_FRAME, frame_size * 15, 0, 0x10, FRAMES, 0, 1,
                       frame_size, CLIP_W, CLIP_H, 0, 0, 0, 0)
    strh = struct.pack("<4s4sIHHIIIIIIIIhhhh", b"vids", b"DIB ", 0, 0, 0, 0,
                       1, 15, 0, FRAMES, frame_size, 0xFFFFFFFF, 0,
                       0, 0, CLIP_W, CLIP_H)
    strf = struct.pack("<IiiHHIIiiII", 40, CLIP_W, CLIP_H, 1, 32, 0, frame_size, 0, 0, 0, 0)
    hdrl = riff_list(b"LIST", b"hdrl",
                     chunk(b"avih", avih) +
                     riff_list(b"LIST", b"strl", chunk(b"strh", strh) + chunk(b"strf", strf)))
    movi_body = b""
    index = b""
    for frame in frames:
        # Offsets in the index count from the "movi" type field.
        index += struct.pack("<4sIII", b"00db", 0x10, 4 + len(movi_body), frame_size)
        movi_body += chunk(b"00db", frame)
    movi = riff_list(b"LIST", b"movi", movi_body)
    avi = riff_list(b"RIFF", b"AVI ", hdrl + movi + chunk(b"idx1", index))
    with open(path, "wb") as out:
        out.write(avi)


def icon_image(size):
    canvas = Canvas(size, size, (0, 0, 0), 0.0)
    draw_box_and_arrow(canvas, size / 2.0, size * 0.46, size * 0.84, 0.0, None)
    return canvas


def png(canvas):
    raw = bytearray()
    for y in range(canvas.h):
        raw.append(0)
        for x in range(canvas.w):
            i = y * canvas.w + x
            r, g, b = (int(round(v)) for v in canvas.rgb[i])
            raw += bytes((r, g, b, int(round(canvas.a[i] * 255))))
    body = lambda tag, data: (struct.pack(">I", len(data)) + tag + data +
                              struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", canvas.w, canvas.h, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + body(b"IHDR", header) +
            body(b"IDAT", zlib.compress(bytes(raw), 9)) + body(b"IEND", b""))


def dib(canvas):
    size = canvas.w
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    mask_row = ((size + 31) // 32) * 4
    return header + canvas.bgra_rows_bottom_up(straight_alpha=True) + bytes(mask_row * size)


def write_icon(path):
    sizes = (16, 32, 48, 256)
    # The large image as PNG, as icons have it since Windows Vista.
    images = [png(icon_image(s)) if s == 256 else dib(icon_image(s)) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("clip", "icon"):
        sys.exit("usage: make_artwork.py clip|icon OUT")
    (write_clip if sys.argv[1] == "clip" else write_icon)(sys.argv[2])
