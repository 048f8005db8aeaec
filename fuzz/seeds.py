#!/usr/bin/env python3
"""Writes a few well-formed analysis files as the fuzzer's starting corpus."""
import struct, sys, pathlib

out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build-fuzz/corpus")
out.mkdir(parents=True, exist_ok=True)

def section(tag, header_len, payload):
    return tag + struct.pack(">II", header_len, len(payload) + 12) + payload

def anlz(*sections):
    body = b"".join(sections)
    tail = bytes.fromhex("00000001000100000001000000000000")
    return b"PMAI" + struct.pack(">II", 28, 28 + len(body)) + tail + body

path = "/Contents/a.mp3\0".encode("utf-16-be")
ppth = section(b"PPTH", 16, struct.pack(">I", len(path)) + path)
pqtz = section(b"PQTZ", 24, struct.pack(">III", 0, 0x80000, 3) +
               b"".join(struct.pack(">HHI", (i % 4) + 1, 12800, 469 * i) for i in range(3)))
pcpt = b"PCPT" + struct.pack(">IIIII", 28, 56, 1, 0, 0x10000) + b"\xff\xff\xff\xff\x02\x00\x03\xe8" + \
       struct.pack(">II", 1000, 5000) + bytes(16)
pcob = section(b"PCOB", 24, struct.pack(">IHHI", 1, 0, 1, 0xFFFFFFFF) + pcpt)
name = "A\0".encode("utf-16-be")
pcp2 = b"PCP2" + struct.pack(">III", 16, 88 + len(name), 2) + b"\x02\x00\x03\xe8" + \
       struct.pack(">II", 1000, 2875) + bytes.fromhex("0001000000000000") + struct.pack(">HHI", 4, 1, len(name)) + \
       name + bytes.fromhex("0a28e214") + bytes(40)
pco2 = section(b"PCO2", 20, struct.pack(">IHH", 1, 1, 0) + pcp2)
(out / "dat").write_bytes(anlz(ppth, pqtz, pcob))
(out / "ext").write_bytes(anlz(ppth, pcob, pco2))
(out / "pco2").write_bytes(pco2)
(out / "pcob").write_bytes(pcob)
