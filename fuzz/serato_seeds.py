#!/usr/bin/env python3
"""Writes a few well-formed Serato files and payloads as the Serato fuzzer's starting corpus."""
import base64, struct, sys, pathlib

out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build-fuzz/serato-corpus")
out.mkdir(parents=True, exist_ok=True)

def field(tag, value):
    return tag + struct.pack(">I", len(value)) + value

def text(s):
    return s.encode("utf-16-be")

version = field(b"vrsn", text("2.0/Serato Scratch LIVE Database"))
track = field(b"otrk", field(b"ttyp", text("mp3")) + field(b"pfil", text("Music/a.mp3")) +
              field(b"uadd", struct.pack(">I", 86400)) + field(b"bmis", b"\x00") + field(b"sbav", b"\x01\x02"))
(out / "database").write_bytes(version + track)

def entry(name, data):
    return name + b"\x00" + struct.pack(">I", len(data)) + data

markers2 = (b"\x01\x01" + entry(b"COLOR", bytes.fromhex("00ff0000")) +
            entry(b"CUE", bytes.fromhex("000000000003e800cc0000000041") + b"\x00") +
            entry(b"LOOP", bytes.fromhex("0001000007d000001770ffffffff0027aae10000") + b"\x00") +
            entry(b"BPMLOCK", b"\x01") + b"\x00")
(out / "markers2").write_bytes(markers2)
(out / "markers2-id3").write_bytes(b"\x01\x01" + base64.b64encode(markers2).rstrip(b"=") + bytes(400))
(out / "beatgrid").write_bytes(bytes.fromhex("0100000000020000000000000010410000004300000000"))
empty_cue = bytes.fromhex("7f7f7f7f7f7f7f7f7f7f007f7f7f7f7f000000000000")
empty_loop = bytes.fromhex("7f7f7f7f7f7f7f7f7f7f007f7f7f7f7f000000000300")
(out / "markers1").write_bytes(bytes.fromhex("02050000000e") + empty_cue * 5 + empty_loop * 9 + bytes.fromhex("077f7f7f"))
