#!/usr/bin/env python3
"""Writes a few small device databases (256-byte pages) as the parser fuzzer's corpus."""
import struct, sys, pathlib

out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build-fuzz/pdb-corpus")
out.mkdir(parents=True, exist_ok=True)
PAGE = 256

def short(s):
    b = s.encode("ascii")
    return bytes([2 * (len(b) + 1) + 1]) + b

def page(index, type_, next_, rows, flags=0x24):
    p = bytearray(PAGE)
    struct.pack_into("<IIII", p, 4, index, type_, next_, 1)
    heap = 0
    present = 0
    for slot, row in enumerate(rows):
        p[40 + heap:40 + heap + len(row)] = row
        struct.pack_into("<H", p, PAGE - 6 - 2 * slot, heap)
        present |= 1 << slot
        heap += (len(row) + 3) // 4 * 4
    n = len(rows)
    v = n | (n << 13)
    p[24:27] = bytes([v & 0xFF, (v >> 8) & 0xFF, v >> 16])
    p[27] = flags
    if rows:
        struct.pack_into("<HH", p, PAGE - 4, present, present)
    return bytes(p)

def file(tables):
    """tables: [(type, [rows])]; each gets an index page and one data page."""
    pages = []
    header = bytearray(PAGE)
    struct.pack_into("<IIIIII", header, 0, 0, PAGE, len(tables), 1 + 2 * len(tables), 5, 1)
    for k, (type_, rows) in enumerate(tables):
        first = 1 + 2 * k
        struct.pack_into("<IIII", header, 28 + 16 * k, type_, 100 + k, first, first + 1)
        pages.append(page(first, type_, first + 1, [], 0x64))
        pages.append(page(first + 1, type_, 100 + k, rows))
    return bytes(header) + b"".join(pages)

track = bytearray(136)
struct.pack_into("<HH", track, 0, 0x24, 0)
struct.pack_into("<I", track, 72, 1)
strings = b""
for slot in range(21):
    s = short({17: "T", 20: "/C/a.mp3", 14: "/P/A.DAT"}.get(slot, ""))
    struct.pack_into("<H", track, 94 + 2 * slot, 136 + len(strings))
    strings += s
track = bytes(track) + strings
artist = struct.pack("<HHIBB", 0x60, 0, 1, 3, 10) + short("A")
tree = struct.pack("<IIIII", 0, 0, 0, 2, 0) + short("P")
entry = struct.pack("<III", 1, 1, 2)
(out / "export").write_bytes(file([(0, [track]), (2, [artist]), (7, [tree]), (8, [entry])]))

tag = struct.pack("<HHQIIIIBBB", 0x680, 0, 0, 0, 0, 1, 1, 3, 31, 33) + short("G") + short("")
tag_track = struct.pack("<IIII", 0, 1, 1, 3)
(out / "ext").write_bytes(file([(3, [tag]), (4, [tag_track])]))

cyclic = bytearray(file([(1, [struct.pack("<I", 1) + short("House")])]))
struct.pack_into("<I", cyclic, 2 * PAGE + 12, 1)  # the data page leads back to the index page
(out / "cyclic").write_bytes(bytes(cyclic))
