"""An animated PNG assembled from PNG frames, with no imaging package.

APNG keeps a PNG's own chunks for its first frame, so a viewer that knows no
animation shows that frame; every frame after it is its image data in fdAT
chunks, each frame opened by an fcTL chunk that gives its size and how long
it stays. The frames' image data is copied as it is, which needs them all of
one size and format.
"""
from __future__ import annotations

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def read_chunks(png: bytes) -> list[tuple[bytes, bytes]]:
    """The (type, data) of every chunk of a PNG, in order."""
    if not png.startswith(SIGNATURE):
        raise ValueError("a frame is not a PNG")
    chunks = []
    at = len(SIGNATURE)
    while at < len(png):
        (length,) = struct.unpack(">I", png[at : at + 4])
        chunks.append((png[at + 4 : at + 8], png[at + 8 : at + 8 + length]))
        at += 12 + length
    return chunks


def animated_png(frames: list[bytes], seconds: float) -> bytes:
    """The frames as one APNG that shows each for seconds and loops forever.
    ValueError if they differ in size or format: their header, and the
    chunks before their image data (palette, background), must be the same."""
    parsed = [read_chunks(frame) for frame in frames]
    # What comes before the image data: the header, and chunks such as the
    # palette that hold for every frame.
    settings = [chunks[: first_image_chunk(chunks)] for chunks in parsed]
    if any(s != settings[0] for s in settings):
        raise ValueError("the frames of an animated PNG must all have one size and format")
    header = settings[0][0][1]
    width, height = struct.unpack(">II", header[:8])
    delay = round(seconds * 100)
    parts = [SIGNATURE] + [chunk(kind, data) for kind, data in settings[0]]
    parts.append(chunk(b"acTL", struct.pack(">II", len(frames), 0)))  # 0 plays: forever
    sequence = 0
    for index, chunks in enumerate(parsed):
        # At (0, 0), the whole picture: each frame replaces the one before.
        control = struct.pack(">IIIIIHHBB", sequence, width, height, 0, 0, delay, 100, 0, 0)
        parts.append(chunk(b"fcTL", control))
        sequence += 1
        for kind, data in chunks:
            if kind != b"IDAT":
                continue
            if index == 0:
                parts.append(chunk(b"IDAT", data))
            else:
                parts.append(chunk(b"fdAT", struct.pack(">I", sequence) + data))
                sequence += 1
    parts.append(chunk(b"IEND", b""))
    return b"".join(parts)


def first_image_chunk(chunks: list[tuple[bytes, bytes]]) -> int:
    return next(i for i, (kind, _) in enumerate(chunks) if kind == b"IDAT")
