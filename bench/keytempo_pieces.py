#!/usr/bin/env python3
"""Writes the MIDI pieces of the key and tempo accuracy benchmark: every key, major and
minor, twice per set, as a General MIDI arrangement (chords, a bass line, an arpeggio and,
in two pieces of three, a drum kit), with the concert pitch off by a few cents.

One piece of each key's two starts and ends its progression on the tonic chord, the other
starts elsewhere. Each set has its own length, and its own draw of tempi, instruments,
progressions and detuning, so that the sets are distinct pieces and not cuts of one.

    keytempo_pieces.py FOLDER SECONDS [SECONDS...]

writes FOLDER/<seconds>/piece-<key>-<n>.mid and a line per piece in
FOLDER/<seconds>/pieces.txt: "<file> <key index> <tempo> <cents> <drums> <framed>".
Standard library only; the same arguments always give the same files.
"""
import math
import os
import random
import struct
import sys

TICKS = 480  # per beat

MAJOR, MINOR = (0, 4, 7), (0, 3, 7)
# Scale steps from the tonic, for the arpeggio's passing notes.
MAJOR_SCALE = (0, 2, 4, 5, 7, 9, 11)
MINOR_SCALE = (0, 2, 3, 5, 7, 8, 10)

# Progressions, one chord a bar: (root above the tonic, triad). "framed" ones start and end
# on the tonic chord; the others start elsewhere, and the tonic comes inside.
FRAMED = {
    False: [
        [(0, MAJOR), (5, MAJOR), (7, MAJOR), (0, MAJOR)],
        [(0, MAJOR), (9, MINOR), (5, MAJOR), (7, MAJOR), (0, MAJOR)],
        [(0, MAJOR), (7, MAJOR), (9, MINOR), (5, MAJOR), (0, MAJOR)],
        [(0, MAJOR), (2, MINOR), (7, MAJOR), (0, MAJOR)],
        [(0, MAJOR), (5, MAJOR), (0, MAJOR), (7, MAJOR), (0, MAJOR)],
    ],
    True: [
        [(0, MINOR), (5, MINOR), (7, MINOR), (0, MINOR)],
        [(0, MINOR), (8, MAJOR), (3, MAJOR), (10, MAJOR), (0, MINOR)],
        [(0, MINOR), (5, MINOR), (7, MAJOR), (0, MINOR)],
        [(0, MINOR), (10, MAJOR), (8, MAJOR), (7, MAJOR), (0, MINOR)],
        [(0, MINOR), (8, MAJOR), (5, MINOR), (7, MAJOR), (0, MINOR)],
    ],
}
OPEN = {
    False: [
        [(9, MINOR), (5, MAJOR), (0, MAJOR), (7, MAJOR)],
        [(5, MAJOR), (7, MAJOR), (4, MINOR), (9, MINOR), (5, MAJOR), (0, MAJOR)],
        [(5, MAJOR), (0, MAJOR), (7, MAJOR), (9, MINOR)],
        [(2, MINOR), (7, MAJOR), (0, MAJOR), (9, MINOR)],
    ],
    True: [
        [(8, MAJOR), (10, MAJOR), (0, MINOR), (0, MINOR)],
        [(5, MINOR), (0, MINOR), (7, MINOR), (8, MAJOR)],
        [(8, MAJOR), (3, MAJOR), (10, MAJOR), (0, MINOR)],
        [(3, MAJOR), (10, MAJOR), (5, MINOR), (0, MINOR)],
    ],
}

CHORD_PROGRAMS = [0, 4, 48, 89, 16, 25, 88]  # pianos, strings, pads, organ, guitar
BASS_PROGRAMS = [33, 34, 38, 32, 39]
ARP_PROGRAMS = [80, 81, 11, 46, 0, 98, 5]


def var_len(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


class Song:
    def __init__(self):
        self.events = []  # (tick, order, bytes): note-offs (order 0) before note-ons (1)

    def note(self, channel, pitch, start, length, velocity):
        self.events.append((start, 1, bytes([0x90 | channel, pitch, velocity])))
        self.events.append((start + length, 0, bytes([0x80 | channel, pitch, 0])))

    def control(self, tick, data):
        self.events.append((tick, -1, bytes(data)))

    def write(self, path, bpm):
        track = bytearray()
        micros = round(60_000_000 / bpm)
        track += var_len(0) + b"\xff\x51\x03" + micros.to_bytes(3, "big")
        last = 0
        for tick, _, data in sorted(self.events, key=lambda e: (e[0], e[1])):
            track += var_len(tick - last) + data
            last = tick
        track += var_len(0) + b"\xff\x2f\x00"
        with open(path, "wb") as f:
            f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, TICKS))
            f.write(b"MTrk" + struct.pack(">I", len(track)) + bytes(track))


def nearest_voicing(root_pc, triad, previous):
    """The triad's notes from C4 up, in the inversion closest to the previous chord."""
    best = None
    for low in range(55, 67):
        notes = sorted(low + ((root_pc + t - low) % 12) for t in triad)
        cost = sum(abs(a - b) for a, b in zip(notes, previous)) if previous else abs(notes[0] - 60)
        if best is None or cost < best[0]:
            best = (cost, notes)
    return best[1]


def piece(seconds, key, n):
    rng = random.Random(f"{seconds}-{key}-{n}")
    minor = key >= 12
    tonic = key % 12
    framed = n == 0
    bpm = rng.choice(range(84, 133))
    cents = rng.choice([-1, 1]) * rng.uniform(4.0, 22.0)
    drums = (key + n + seconds // 5) % 3 != 0
    chords = rng.choice((FRAMED if framed else OPEN)[minor])
    # Two bars a chord in slow pieces, one in the others.
    bar_per_chord = 2 if bpm < 96 and rng.random() < 0.5 else 1
    beats_total = math.ceil(seconds * bpm / 60.0) + 4
    bars = math.ceil(beats_total / 4)
    song = Song()
    chord_program = rng.choice(CHORD_PROGRAMS)
    bass_program = rng.choice(BASS_PROGRAMS)
    arp_program = rng.choice(ARP_PROGRAMS)
    for channel, program in ((0, chord_program), (1, bass_program), (2, arp_program)):
        song.control(0, [0xC0 | channel, program])
        song.control(0, [0xB0 | channel, 7, 100])
        # Pitch bend range is two semitones: 8192 steps a 200 cents.
        bend = 8192 + round(cents * 8192 / 200.0)
        song.control(0, [0xE0 | channel, bend & 0x7F, bend >> 7])
    scale = MINOR_SCALE if minor else MAJOR_SCALE
    bass_style = rng.randrange(3)
    arp_style = rng.randrange(3)
    chord_style = rng.randrange(2)
    previous = None
    # The progression is played through, and a framed one closes on the tonic bar.
    sequence = []
    while len(sequence) * bar_per_chord < bars:
        for c in chords:
            sequence.extend([c] * bar_per_chord)
    sequence = sequence[:bars]
    if framed:
        sequence[-1] = chords[0]
    q = TICKS
    for bar, (root, triad) in enumerate(sequence):
        at = bar * 4 * q
        pc = (tonic + root) % 12
        voicing = nearest_voicing(pc, triad, previous)
        previous = voicing
        if chord_style == 0:  # held
            for p in voicing:
                song.note(0, p, at, 4 * q - 10, 70)
        else:  # struck on every beat, a little shorter
            for beat in range(4):
                for p in voicing:
                    song.note(0, p, at + beat * q, q - 60, 62 + (8 if beat == 0 else 0))
        bass = 36 + (pc - 36) % 12
        if bass_style == 0:  # roots on the beats
            for beat in range(4):
                song.note(1, bass, at + beat * q, q - 40, 96)
        elif bass_style == 1:  # eighths, the octave on the off-beats
            for e in range(8):
                song.note(1, bass + (12 if e % 2 else 0), at + e * q // 2, q // 2 - 30, 90 if e % 2 == 0 else 72)
        else:  # root, fifth, octave, fifth
            for beat, step in enumerate((0, 7, 12, 7)):
                song.note(1, bass + step, at + beat * q, q - 40, 92)
        # The arpeggio walks the chord's notes an octave up, with a passing scale note.
        tones = [p + 12 for p in voicing]
        if arp_style == 0:
            pattern = [tones[0], tones[1], tones[2], tones[1]] * 4
            step = q // 4
        elif arp_style == 1:
            passing = 72 + (tonic + scale[rng.randrange(7)] - 72) % 12 + 12
            pattern = [tones[0], tones[2], tones[1], passing, tones[0], tones[2], tones[1], tones[2]]
            step = q // 2
        else:
            pattern = [tones[2], tones[1], tones[0], tones[1]] * 2
            step = q // 2
        for i, p in enumerate(pattern):
            song.note(2, p, at + i * step, step - 20, 64 if i % 4 == 0 else 52)
        if drums:
            for e in range(8):
                t = at + e * q // 2
                if e % 2 == 0 and (e in (0, 4) or rng.random() < 0.5):
                    song.note(9, 36, t, q // 4, 110)  # kick
                if e in (2, 6):
                    song.note(9, 38, t, q // 4, 96)  # snare
                song.note(9, 42, t, q // 8, 70 if e % 2 else 84)  # closed hat
    return song, bpm, cents, drums, framed


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    folder = sys.argv[1]
    for arg in sys.argv[2:]:
        seconds = int(arg)
        out = os.path.join(folder, str(seconds))
        os.makedirs(out, exist_ok=True)
        lines = []
        for key in range(24):
            for n in range(2):
                song, bpm, cents, drums, framed = piece(seconds, key, n)
                name = f"piece-{key:02d}-{n}.mid"
                song.write(os.path.join(out, name), bpm)
                lines.append(f"{name} {key} {bpm} {cents:.1f} {int(drums)} {int(framed)}\n")
        with open(os.path.join(out, "pieces.txt"), "w") as f:
            f.writelines(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
