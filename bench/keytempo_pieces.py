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

    keytempo_pieces.py --beats FOLDER [SEED]

writes the beats whose tempo alone is judged (see write_beats) into FOLDER/slow and
FOLDER/fast, with the same lines plus what each beat is (kit, bass line, programs). SEED
(default 0) draws other beats of the same kinds.

    keytempo_pieces.py --key-sets FOLDER [SEED]

writes the key sets: pieces of KEY_SET_SECONDS in every key, once each, for the key
decision's harder cases (seventh chords, modal vamps, a tonic pedal, openings away from the
tonic or on the relative's chord, a drum-only first eight bars, piano cadences), every one
with its concert pitch 15 to 30 cents off; rendered once and cut at several lengths, so
that a key can be judged on how it holds across the cuts of one piece.
FOLDER/<set>/piece-<key>.mid and FOLDER/<set>/pieces.txt, a line per piece:
"<file> <key index> <tempo> <cents> <drums> <form>". SEED (default 0) draws other pieces
of the same kinds.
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


# ---- Tempo: beats at the octave's edge ----------------------------------------------------
# Pieces whose tempo a comb can read at its double or half: slow beats (80 to 90 BPM) whose
# bass may play on the off-beats, half-time beats near 140 and drum and bass from 165 to 175,
# each a General MIDI arrangement over a drum kit. Written by `keytempo_pieces.py --beats
# FOLDER`: FOLDER/slow and FOLDER/fast, each with pieces.txt in the lines above (the key is
# the piece's, its tempo the truth).

DRUM_KITS = [0, 8, 16, 24, 25, 32, 40]  # standard, room, power, electronic, TR-808, jazz, brush
BEAT_CHORD_PROGRAMS = [0, 2, 4, 5, 11, 16, 19, 24, 26, 48, 49, 50, 61, 80, 81, 88, 89, 91, 95]
BEAT_BASS_PROGRAMS = [32, 33, 34, 35, 36, 37, 38, 39, 43, 87]

# Bass lines, as (step in sixteenths, scale degree above the root in semitones, length in
# sixteenths) over one bar of 16 steps.
BASS_LINES = {
    "whole": [(0, 0, 15)],
    "quarters": [(0, 0, 3), (4, 0, 3), (8, 0, 3), (12, 0, 3)],
    "root-fifth-eighths": [(s, 0 if (s // 2) % 2 == 0 else 7, 2) for s in range(0, 16, 2)],
    "octave-eighths": [(s, 0 if (s // 2) % 2 == 0 else 12, 2) for s in range(0, 16, 2)],
    "syncopated": [(0, 0, 3), (3, 0, 2), (6, 7, 2), (10, 0, 2), (11, 10, 2), (14, 12, 2)],
    "off-beats": [(2, 0, 2), (6, 0, 2), (10, 7, 2), (14, 0, 2)],
    "walking": [(0, 0, 3), (4, 4, 3), (8, 7, 3), (12, 9, 3)],
}

# Kits as (kick steps, snare steps, hat steps per beat, swing): swung eighths put the
# off-beat eighth at two thirds of the beat.
SLOW_KITS = {
    "every-beat-eighths": ([0, 4, 8, 12], [4, 12], 2, False),
    "every-beat-sixteenths": ([0, 4, 8, 12], [4, 12], 4, False),
    "boom-bap": ([0, 7, 10], [4, 12], 2, False),
    "boom-bap-sixteenths": ([0, 3, 8, 10], [4, 12], 4, False),
    "one-and-three": ([0, 8], [4, 12], 2, False),
    "swung-eighths": ([0, 8, 11], [4, 12], 2, True),
    "swung-boom-bap": ([0, 6, 10], [4, 12], 2, True),
}
FAST_KITS = {
    "half-time": ([0, 10], [8], 2, False),
    "half-time-sixteenths": ([0, 3, 10], [8], 4, False),
    "two-step": ([0, 10], [4, 12], 2, False),
    "two-step-busy": ([0, 7, 10], [4, 12], 4, False),
    "amen-like": ([0, 2, 10, 11], [4, 7, 12, 15], 2, False),
}


def beat_piece(kind, n, seed=0):
    """One piece of the slow or fast set: its song, tempo, key and what it is."""
    rng = random.Random(f"beats-{kind}-{n}" if seed == 0 else f"beats-{seed}-{kind}-{n}")
    key = rng.randrange(24)
    minor = key >= 12
    tonic = key % 12
    if kind == "slow":
        bpm = round(rng.uniform(80.0, 90.0) * 2.0) / 2.0
        kit_name = rng.choice(sorted(SLOW_KITS))
        kit = SLOW_KITS[kit_name]
    else:
        half_time = n % 3 == 0
        bpm = float(rng.choice(range(137, 144))) if half_time else float(rng.choice(range(165, 176)))
        kit_name = rng.choice(["half-time", "half-time-sixteenths"] if half_time else ["two-step", "two-step-busy", "amen-like"])
        kit = FAST_KITS[kit_name]
    bass_name = sorted(BASS_LINES)[n % len(BASS_LINES)]
    seconds = 60
    bars = math.ceil(seconds * bpm / 240.0) + 1
    song = Song()
    chord_program = rng.choice(BEAT_CHORD_PROGRAMS)
    bass_program = rng.choice(BEAT_BASS_PROGRAMS)
    drum_kit = rng.choice(DRUM_KITS)
    for channel, program in ((0, chord_program), (1, bass_program), (9, drum_kit)):
        song.control(0, [0xC0 | channel, program])
        song.control(0, [0xB0 | channel, 7, 100])
    chords = rng.choice((FRAMED if rng.random() < 0.5 else OPEN)[minor])
    bar_per_chord = rng.choice([1, 2])
    chord_style = rng.randrange(3)
    bass_velocity = rng.randrange(85, 115)
    hat_velocity = rng.randrange(48, 72)  # about half the kick's
    swing_step = TICKS // 4
    previous = None
    for bar in range(bars):
        root, triad = chords[(bar // bar_per_chord) % len(chords)]
        at = bar * 4 * TICKS
        pc = (tonic + root) % 12
        voicing = nearest_voicing(pc, triad, previous)
        previous = voicing
        if chord_style == 0:  # held
            for p in voicing:
                song.note(0, p, at, 4 * TICKS - 10, 64)
        elif chord_style == 1:  # stabs on two and four
            for beat in (1, 3):
                for p in voicing:
                    song.note(0, p, at + beat * TICKS, TICKS // 2, 66)
        else:  # on the off-beat eighths, the upstrokes of a guitar or keys
            for beat in range(4):
                for p in voicing:
                    song.note(0, p, at + beat * TICKS + TICKS // 2, TICKS // 3, 58)
        bass = 36 + (pc - 36) % 12
        for step, degree, length in BASS_LINES[bass_name]:
            song.note(1, bass + degree, at + step * swing_step, length * swing_step - 20, bass_velocity)
        kicks, snares, hats_per_beat, swing = kit
        for step in kicks:
            song.note(9, 36, max(0, at + step * swing_step + rng.randrange(-6, 7)), TICKS // 4, rng.randrange(104, 124))
        for step in snares:
            song.note(9, 38 if rng.random() < 0.85 else 40, max(0, at + step * swing_step + rng.randrange(-6, 7)), TICKS // 4,
                      rng.randrange(92, 116))
        for h in range(4 * hats_per_beat):
            t = h * TICKS // hats_per_beat
            if swing and h % 2 == 1:
                t = (h // 2) * TICKS + 2 * TICKS // 3
            velocity = hat_velocity + (8 if h % hats_per_beat == 0 else 0) + rng.randrange(-5, 6)
            song.note(9, 42, at + t, TICKS // 8, max(1, velocity))
    what = f"{kit_name}/{bass_name}/kit{drum_kit}/bass{bass_program}"
    return song, bpm, key, what


def write_beats(folder, seed=0):
    for kind, count in (("slow", 48), ("fast", 24)):
        out = os.path.join(folder, kind)
        os.makedirs(out, exist_ok=True)
        lines = []
        for n in range(count):
            song, bpm, key, what = beat_piece(kind, n, seed)
            name = f"{kind}-{n:02d}.mid"
            song.write(os.path.join(out, name), bpm)
            lines.append(f"{name} {key} {bpm:g} 0.0 1 0 {what}\n")
        with open(os.path.join(out, "pieces.txt"), "w") as f:
            f.writelines(lines)


# ---- Key sets ---------------------------------------------------------------------------

KEY_SET_SECONDS = 125  # rendered once, cut at 25, 40, 60 and 120 s

MAJ7, MIN7, DOM7, HALF_DIM = (0, 4, 7, 11), (0, 3, 7, 10), (0, 4, 7, 10), (0, 3, 6, 10)
DORIAN_SCALE = (0, 2, 3, 5, 7, 9, 10)
MIXOLYDIAN_SCALE = (0, 2, 4, 5, 7, 9, 10)

# Each set: per mode (False major, True minor), named progressions, one chord a bar, as
# (root above the tonic, chord). The truth is the tonic the music rests on and its mode;
# a dorian vamp is minor, a mixolydian one major.
KEY_SETS = {
    "sevenths": {
        False: [
            ("ii7-V7-Imaj7", [(2, MIN7), (7, DOM7), (0, MAJ7)]),
            ("ii7-V7-Imaj7-Imaj7", [(2, MIN7), (7, DOM7), (0, MAJ7), (0, MAJ7)]),
            ("Imaj7-vi7-ii7-V7", [(0, MAJ7), (9, MIN7), (2, MIN7), (7, DOM7)]),
            ("iii7-vi7-ii7-V7-Imaj7", [(4, MIN7), (9, MIN7), (2, MIN7), (7, DOM7), (0, MAJ7), (0, MAJ7)]),
            ("ii7-V7-Imaj7-vi7", [(2, MIN7), (7, DOM7), (0, MAJ7), (9, MIN7)]),
        ],
        True: [
            ("iiø7-V7-i", [(2, HALF_DIM), (7, DOM7), (0, MINOR)]),
            ("iiø7-V7-im7-im7", [(2, HALF_DIM), (7, DOM7), (0, MIN7), (0, MIN7)]),
            ("im7-ivm7-iiø7-V7", [(0, MIN7), (5, MIN7), (2, HALF_DIM), (7, DOM7)]),
            ("im7-VImaj7-iiø7-V7", [(0, MIN7), (8, MAJ7), (2, HALF_DIM), (7, DOM7)]),
            ("ivm7-iiø7-V7-i", [(5, MIN7), (2, HALF_DIM), (7, DOM7), (0, MINOR)]),
        ],
    },
    "modal": {
        False: [
            ("mixolydian I-bVII", [(0, MAJOR), (10, MAJOR)]),
            ("mixolydian I-bVII-IV-I", [(0, MAJOR), (10, MAJOR), (5, MAJOR), (0, MAJOR)]),
            ("mixolydian I7-v7", [(0, DOM7), (7, MIN7)]),
            ("mixolydian I-IV-bVII-I", [(0, MAJOR), (5, MAJOR), (10, MAJOR), (0, MAJOR)]),
        ],
        True: [
            ("dorian i7-IV7", [(0, MIN7), (5, DOM7)]),
            ("dorian i-IV", [(0, MINOR), (5, MAJOR)]),
            ("dorian i-bVII-IV-i", [(0, MINOR), (10, MAJOR), (5, MAJOR), (0, MINOR)]),
            ("dorian i7-ii7-i7-IV", [(0, MIN7), (2, MIN7), (0, MIN7), (5, MAJOR)]),
        ],
    },
    "pedal": {
        False: [
            ("I-IV-V-I over I", [(0, MAJOR), (5, MAJOR), (7, MAJOR), (0, MAJOR)]),
            ("I-ii-IV-I over I", [(0, MAJOR), (2, MINOR), (5, MAJOR), (0, MAJOR)]),
            ("I-vi-IV-V over I", [(0, MAJOR), (9, MINOR), (5, MAJOR), (7, MAJOR)]),
            ("I-IV over I", [(0, MAJOR), (5, MAJOR)]),
        ],
        True: [
            ("i-iv-VII-i over i", [(0, MINOR), (5, MINOR), (10, MAJOR), (0, MINOR)]),
            ("i-VI-VII-i over i", [(0, MINOR), (8, MAJOR), (10, MAJOR), (0, MINOR)]),
            ("i-III-VI-V over i", [(0, MINOR), (3, MAJOR), (8, MAJOR), (7, MAJOR)]),
            ("i-iv over i", [(0, MINOR), (5, MINOR)]),
        ],
    },
    "away": {
        False: [
            ("vi-IV-V-I", [(9, MINOR), (5, MAJOR), (7, MAJOR), (0, MAJOR)]),
            ("vi-ii-V-I", [(9, MINOR), (2, MINOR), (7, MAJOR), (0, MAJOR)]),
            ("IV-V-I-I", [(5, MAJOR), (7, MAJOR), (0, MAJOR), (0, MAJOR)]),
            ("V-vi-IV-I", [(7, MAJOR), (9, MINOR), (5, MAJOR), (0, MAJOR)]),
            ("ii-V-I-vi", [(2, MINOR), (7, MAJOR), (0, MAJOR), (9, MINOR)]),
        ],
        True: [
            ("III-iv-V-i", [(3, MAJOR), (5, MINOR), (7, MAJOR), (0, MINOR)]),
            ("VI-iv-V-i", [(8, MAJOR), (5, MINOR), (7, MAJOR), (0, MINOR)]),
            ("III-VII-i-i", [(3, MAJOR), (10, MAJOR), (0, MINOR), (0, MINOR)]),
            ("iv-V-i-VI", [(5, MINOR), (7, MAJOR), (0, MINOR), (8, MAJOR)]),
            ("III-VI-V-i", [(3, MAJOR), (8, MAJOR), (7, MAJOR), (0, MINOR)]),
        ],
    },
    # The music starts after eight bars of drums alone.
    "drumintro": {
        False: [("I-IV-V-I", FRAMED[False][0]), ("I-vi-IV-V", FRAMED[False][1]),
                ("vi-IV-I-V", OPEN[False][0]), ("IV-I-V-vi", OPEN[False][2]), ("ii-V-I-vi", OPEN[False][3])],
        True: [("i-iv-v-i", FRAMED[True][0]), ("i-VI-III-VII-i", FRAMED[True][1]), ("i-iv-V-i", FRAMED[True][2]),
               ("VI-VII-i-i", OPEN[True][0]), ("III-VII-iv-i", OPEN[True][3])],
    },
    "cadence": {
        False: [
            ("I-IV-V-I", [(0, MAJOR), (5, MAJOR), (7, MAJOR), (0, MAJOR)]),
            ("I-IV-V7-I", [(0, MAJOR), (5, MAJOR), (7, DOM7), (0, MAJOR)]),
            ("I-ii-V-I", [(0, MAJOR), (2, MINOR), (7, MAJOR), (0, MAJOR)]),
        ],
        True: [
            ("i-iv-V-i", [(0, MINOR), (5, MINOR), (7, MAJOR), (0, MINOR)]),
            ("i-iv-V7-i", [(0, MINOR), (5, MINOR), (7, DOM7), (0, MINOR)]),
            ("i-iiø7-V-i", [(0, MINOR), (2, HALF_DIM), (7, MAJOR), (0, MINOR)]),
        ],
    },
}

KEY_CHORD_PROGRAMS = [0, 1, 2, 4, 5, 6, 16, 17, 19, 24, 25, 26, 48, 49, 50, 52, 61, 62, 88, 89, 90, 91, 92, 94]
PIANO_PROGRAMS = [0, 1, 2, 3, 4, 5, 7]
KEY_BASS_PROGRAMS = [32, 33, 34, 35, 36, 37, 38, 39, 43]
KEY_LEAD_PROGRAMS = [56, 65, 66, 71, 73, 80, 81, 11, 12, 13, 40, 41, 68, 22]


def key_scale(set_name, minor):
    if set_name == "modal":
        return DORIAN_SCALE if minor else MIXOLYDIAN_SCALE
    return MINOR_SCALE if minor else MAJOR_SCALE


def key_set_drums(song, rng, at, style, sixteenths):
    """One bar of a drum kit: four on the floor, a backbeat or a half-time beat."""
    q = TICKS
    kicks = {0: (0, 2, 4, 6), 1: (0, 3, 4), 2: (0,)}[style]
    snares = {0: (2, 6), 1: (2, 6), 2: (4,)}[style]
    for e in range(8):
        t = at + e * q // 2
        if e in kicks or (style == 1 and e == 5 and rng.random() < 0.3):
            song.note(9, 36, t, q // 4, 112)
        if e in snares:
            song.note(9, 38 if style != 0 else 39, t, q // 4, 98)
    steps = 16 if sixteenths else 8
    for s in range(steps):
        song.note(9, 42, at + s * 4 * q // steps, q // 8, 80 if s % (steps // 4) == 0 else 60)


def key_piece(set_name, key, seed):
    """One piece of a key set in `key`, KEY_SET_SECONDS long with a little more to spare."""
    rng = random.Random(f"key-{seed}-{set_name}-{key}")
    minor = key >= 12
    tonic = key % 12
    form, chords = rng.choice(KEY_SETS[set_name][minor])
    bpm = rng.randrange(70, 151)
    cents = rng.choice([-1, 1]) * rng.uniform(15.0, 30.0)
    intro = 8 if set_name == "drumintro" else 0
    drums = intro > 0 or rng.random() < 0.5
    pedal = set_name == "pedal"
    bar_per_chord = 2 if (len(chords) <= 2 or bpm < 100) and rng.random() < 0.5 else 1
    bars = math.ceil((KEY_SET_SECONDS + 5) * bpm / 240.0)
    song = Song()
    piano = set_name == "cadence"
    chord_program = rng.choice(PIANO_PROGRAMS if piano else KEY_CHORD_PROGRAMS)
    # Piano pieces play their bass with the left hand half the time.
    bass_program = chord_program if piano and rng.random() < 0.5 else rng.choice(KEY_BASS_PROGRAMS)
    lead = rng.random() < 0.6
    arp = not piano and rng.random() < 0.5
    programs = [(0, chord_program), (1, bass_program), (2, rng.choice(ARP_PROGRAMS)), (3, rng.choice(KEY_LEAD_PROGRAMS))]
    bend = 8192 + round(cents * 8192 / 200.0)
    for channel, program in programs:
        song.control(0, [0xC0 | channel, program])
        song.control(0, [0xB0 | channel, 7, 100 if channel < 2 else 80])
        song.control(0, [0xE0 | channel, bend & 0x7F, bend >> 7])
    scale = key_scale(set_name, minor)
    bass_style = rng.randrange(4)
    chord_style = rng.randrange(3)
    drum_style = rng.randrange(3)
    sixteenths = rng.random() < 0.5
    sequence = []
    while len(sequence) < bars:
        for c in chords:
            sequence.extend([c] * bar_per_chord)
    q = TICKS
    previous = None
    melody = 72 + tonic % 12
    for bar in range(bars):
        at = bar * 4 * q
        if drums:
            key_set_drums(song, rng, at, drum_style, sixteenths)
        if bar < intro:
            continue
        root, chord = sequence[bar - intro]
        pc = (tonic + root) % 12
        voicing = nearest_voicing(pc, chord, previous)
        previous = voicing
        if chord_style == 0:  # held
            for p in voicing:
                song.note(0, p, at, 4 * q - 10, 72)
        elif chord_style == 1:  # struck on every beat
            for beat in range(4):
                for p in voicing:
                    song.note(0, p, at + beat * q, q - 60, 62 + (8 if beat == 0 else 0))
        else:  # on one and on the and of two
            for start, length in ((0, 3 * q // 2), (3 * q // 2, 5 * q // 2 - 10)):
                for p in voicing:
                    song.note(0, p, at + start, length, 68)
        bass = 36 + ((tonic if pedal else pc) - 36) % 12
        if bass_style == 0 or pedal and bass_style == 3:  # a whole note, or two halves
            for half in range(2):
                song.note(1, bass, at + half * 2 * q, 2 * q - 30, 96)
        elif bass_style == 1:  # roots on the beats
            for beat in range(4):
                song.note(1, bass, at + beat * q, q - 40, 96)
        elif bass_style == 2:  # eighths, the octave on the off-beats
            for e in range(8):
                song.note(1, bass + (12 if e % 2 else 0), at + e * q // 2, q // 2 - 30, 90 if e % 2 == 0 else 72)
        else:  # root, fifth, octave, fifth
            fifth = 7 if 7 in chord else 6
            for beat, step in enumerate((0, fifth, 12, fifth)):
                song.note(1, bass + step, at + beat * q, q - 40, 92)
        if arp:
            tones = [p + 12 for p in voicing]
            for i in range(8):
                song.note(2, tones[(i * 2) % len(tones)], at + i * q // 2, q // 2 - 20, 60 if i % 4 == 0 else 50)
        if lead:
            # Chord tones on the strong beats, a step of the scale (or the harmonic minor's
            # leading tone under a major V) between them.
            local = list(scale)
            if minor and root == 7 and 4 in chord:
                local = [11 if d == 10 else d for d in local]
            for beat in range(4):
                pool = [p % 12 for p in voicing] if beat % 2 == 0 else [(tonic + d) % 12 for d in local]
                steps = [melody + d for d in range(-5, 6) if (melody + d) % 12 in pool and 64 <= melody + d <= 84]
                if steps:
                    melody = rng.choice(steps)
                song.note(3, melody, at + beat * q, q - 30, 76 if beat % 2 == 0 else 64)
    return song, bpm, cents, drums, form


def write_key_sets(folder, seed):
    for set_name in KEY_SETS:
        out = os.path.join(folder, set_name)
        os.makedirs(out, exist_ok=True)
        lines = []
        for key in range(24):
            song, bpm, cents, drums, form = key_piece(set_name, key, seed)
            name = f"piece-{key:02d}.mid"
            song.write(os.path.join(out, name), bpm)
            lines.append(f"{name} {key} {bpm} {cents:.1f} {int(drums)} {form}\n")
        with open(os.path.join(out, "pieces.txt"), "w") as f:
            f.writelines(lines)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--key-sets":
        write_key_sets(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0)
        return 0
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    if sys.argv[1] == "--beats":
        write_beats(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0)
        return 0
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
