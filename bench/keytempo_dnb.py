#!/usr/bin/env python3
"""Writes the drum and bass pieces of the tempo accuracy benchmark that the fast beats of
keytempo_pieces.py --beats are not: other tempi from 165 to 175 (halves too), other kits
(rollers with ghost snares, steppers, breakbeats, a ride on the beats, a kick on one and
three), reese and sub bass lines, each a General MIDI arrangement over a drum kit, drawn
from their own seed. Their tempo alone is judged.

    keytempo_dnb.py FOLDER [SEED]

writes FOLDER/dnb-<n>.mid and FOLDER/pieces.txt, a line per piece:
"<file> <key index> <tempo> 0.0 1 0 <kit>/<bass>/kit<n>/bass<n>". SEED (default 0) draws
other pieces of the same kinds.
Standard library only; the same arguments always give the same files.
"""
import math
import os
import random
import sys

sys.dont_write_bytecode = True  # no cache folder left beside the benchmark's sources
from keytempo_pieces import FRAMED, OPEN, TICKS, Song, nearest_voicing  # noqa: E402

COUNT = 16
TEMPI = [165.0, 166.0, 167.5, 168.0, 169.0, 170.5, 172.0, 173.0, 174.0, 174.5, 175.0, 171.0]

# Kits over one bar of 16 sixteenths: (kick steps, snare steps, ghost snare steps, hat steps,
# hat note: 42 closed hat, 51 ride).
DNB_KITS = {
    "rollers": ([0, 10], [4, 12], [7, 15], list(range(0, 16, 1)), 42),
    "steppers": ([0, 6, 10], [4, 12], [], list(range(0, 16, 2)), 42),
    "breakbeat": ([0, 2, 10], [4, 12], [6, 9, 14], list(range(0, 16, 2)), 42),
    "ride": ([0, 10], [4, 12], [], [0, 4, 8, 12], 51),
    "kick-one-three": ([0, 8], [4, 12], [], list(range(0, 16, 2)), 42),
}
# Bass lines over one bar: (step, semitones above the root, length in sixteenths).
DNB_BASS = {
    "reese-whole": [(0, 0, 15)],
    "reese-halves": [(0, 0, 7), (8, 0, 7)],
    "sub-syncopated": [(0, 0, 5), (6, 0, 3), (10, 7, 5)],
    "wobble-eighths": [(s, 0 if s < 8 else 12, 2) for s in range(0, 16, 2)],
}
# GM drum kits; FluidR3 has no 26 and plays its standard kit there.
DNB_DRUM_KITS = [0, 8, 16, 24, 25, 26, 32]
DNB_BASS_PROGRAMS = [38, 39, 87, 81, 33]
DNB_PAD_PROGRAMS = [89, 90, 91, 94, 50, 52, 4, 5]


def dnb_piece(n, seed=0):
    rng = random.Random(f"dnb-{n}" if seed == 0 else f"dnb-{seed}-{n}")
    key = rng.randrange(24)
    minor = key >= 12
    tonic = key % 12
    bpm = TEMPI[n % len(TEMPI)]
    kit_name = sorted(DNB_KITS)[n % len(DNB_KITS)]
    kicks, snares, ghosts, hats, hat_note = DNB_KITS[kit_name]
    bass_name = rng.choice(sorted(DNB_BASS))
    drum_kit = rng.choice(DNB_DRUM_KITS)
    bass_program = rng.choice(DNB_BASS_PROGRAMS)
    pad_program = rng.choice(DNB_PAD_PROGRAMS)
    song = Song()
    for channel, program in ((0, pad_program), (1, bass_program), (9, drum_kit)):
        song.control(0, [0xC0 | channel, program])
        song.control(0, [0xB0 | channel, 7, 100])
    chords = rng.choice((FRAMED if rng.random() < 0.5 else OPEN)[minor])
    bars_per_chord = rng.choice([2, 4])
    step = TICKS // 4
    bars = math.ceil(60 * bpm / 240.0) + 1
    previous = None
    for bar in range(bars):
        at = bar * 4 * TICKS
        root, triad = chords[(bar // bars_per_chord) % len(chords)]
        pc = (tonic + root) % 12
        voicing = nearest_voicing(pc, triad, previous)
        previous = voicing
        if bar % bars_per_chord == 0:  # a pad held over the chord's bars
            for p in voicing:
                song.note(0, p, at, bars_per_chord * 4 * TICKS - 20, 58)
        bass = 28 + (pc - 28) % 12
        for s, degree, length in DNB_BASS[bass_name]:
            song.note(1, bass + degree, at + s * step, length * step - 20, rng.randrange(90, 112))
        for s in kicks:
            song.note(9, 36, max(0, at + s * step + rng.randrange(-5, 6)), step, rng.randrange(106, 124))
        for s in snares:
            song.note(9, 38, max(0, at + s * step + rng.randrange(-5, 6)), step, rng.randrange(100, 120))
        for s in ghosts:
            song.note(9, 38, max(0, at + s * step + rng.randrange(-5, 6)), step // 2, rng.randrange(40, 62))
        for s in hats:
            song.note(9, hat_note, at + s * step, step // 2, rng.randrange(50, 72) + (8 if s % 4 == 0 else 0))
    what = f"{kit_name}/{bass_name}/kit{drum_kit}/bass{bass_program}"
    return song, bpm, key, what


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    folder = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) == 3 else 0
    os.makedirs(folder, exist_ok=True)
    lines = []
    for n in range(COUNT):
        song, bpm, key, what = dnb_piece(n, seed)
        name = f"dnb-{n:02d}.mid"
        song.write(os.path.join(folder, name), bpm)
        lines.append(f"{name} {key} {bpm:g} 0.0 1 0 {what}\n")
    with open(os.path.join(folder, "pieces.txt"), "w") as f:
        f.writelines(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
