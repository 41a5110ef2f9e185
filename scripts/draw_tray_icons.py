#!/usr/bin/python3
"""Draws the tray icons into resources/: a microphone for each dictation stage (idle,
recording, transcribing), light for dark panels and dark ("_dark") for light ones.

Usage: draw_tray_icons.py <resources folder>
Plain Python (zlib), 4x supersampled, 32x32 RGBA.
"""
import math
import struct
import sys
import zlib

SIZE = 32
SS = 4


def capsule(x, y, cx, top, bottom, r):
    """Distance-based coverage of a vertical capsule's outline (stroke 2.2)."""
    yy = min(max(y, top), bottom)
    d = math.hypot(x - cx, y - yy)
    return abs(d - r) <= 1.1


def mic(x, y):
    cx = 16
    if capsule(x, y, cx, 8, 14, 4.5):
        return True
    # the cradle: a half ring under the capsule
    d = math.hypot(x - cx, y - 14)
    if y >= 14 and abs(d - 8) <= 1.1:
        return True
    if abs(x - cx) <= 1.1 and 22 <= y <= 26:  # stand
        return True
    if abs(y - 26.5) <= 1.1 and abs(x - cx) <= 5:  # foot
        return True
    return False


def recording_dot(x, y):
    return math.hypot(x - 25, y - 25) <= 5.5


def transcribing_dots(x, y):
    return any(math.hypot(x - cx, y - 28.5) <= 2.1 for cx in (7, 16, 25))


def render(stage, ink):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            cover = {"ink": 0, "red": 0, "amber": 0}
            for sy in range(SS):
                for sx in range(SS):
                    x = px + (sx + 0.5) / SS
                    y = py + (sy + 0.5) / SS
                    if stage == "recording" and recording_dot(x, y):
                        cover["red"] += 1
                    elif stage == "transcribing" and transcribing_dots(x, y):
                        cover["amber"] += 1
                    elif mic(x, y) and not (stage == "transcribing" and y > 25):
                        cover["ink"] += 1
            total = SS * SS
            colour, count = max(cover.items(), key=lambda kv: kv[1])
            rgb = {"ink": ink, "red": (229, 57, 53), "amber": (255, 179, 0)}[colour]
            alpha = int(round(255 * sum(cover.values()) / total))
            row += bytes(rgb) + bytes([alpha])
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1]
    for stage in ("idle", "recording", "transcribing"):
        for suffix, ink in (("", (240, 240, 240)), ("_dark", (46, 46, 46))):
            with open(f"{out}/tray_{stage}{suffix}.png", "wb") as f:
                f.write(png(render(stage, ink)))


main()
