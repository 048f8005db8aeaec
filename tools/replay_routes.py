#!/usr/bin/env python3
"""Replays a fixed set of requests over every route of the web application, for both
editions and four synthetic libraries, and writes the masked answers to a folder: one file
per edition and library, one JSON line per request (see tools/replay_routes.cpp for the
requests). Run it on two commits and compare the folders to see whether a change moved an
answer; --compare does the comparison and prints each difference.

Each run has a folder of its own (HOME, the XDG folders and TMPDIR inside it), no program
on PATH and every proxy pointed at a closed local port, so no route reaches the network or
starts a program, and nothing outside the folder is touched.

What varies between two runs of the same commit is masked here, and only here (MASKS):
the run's folder, the process's snapshot folder, dates and times, UUIDs, long hexadecimal
ids, the access token and epoch times.

Usage: replay_routes.py BUILD_DIR OUT_DIR [--compare BEFORE_DIR] [--only EDITION/LIBRARY]
"""
import argparse
import concurrent.futures
import difflib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

EDITIONS = ('perso', 'publique')
LIBRARIES = ('none', 'small', 'awkward', 'large')
TEST_KEY = 'tessera-synthetic-test-key'
CLOSED_PORT_PROXY = 'http://127.0.0.1:9'

# (pattern, replacement), applied in order to each answer line.
MASKS = [
    (re.compile(r'tessera_rekordbox_[A-Za-z0-9]+'), 'tessera_rekordbox_<drawn>'),
    (re.compile(r'\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:Z|[+-]\d{2}:?\d{2})?'), '<time>'),
    (re.compile(r'\d{8}[-_T]\d{6}(?:[-_.]\d+)?'), '<time>'),
    (re.compile(r'\b\d{4}-\d{2}-\d{2}\b'), '<date>'),
    (re.compile(r'\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b'), '<uuid>'),
    (re.compile(r'\b[0-9a-f]{16,}\b'), '<hex>'),
    (re.compile(r'mb_jeton=[A-Za-z0-9_-]+'), 'mb_jeton=<token>'),
    (re.compile(r'\b1[6-9]\d{8}(?:\.\d+)?\b'), '<epoch>'),
    (re.compile(r'\b1[6-9]\d{11}\b'), '<epoch-ms>'),
]


def mask(line, run_folder):
    for folder in {run_folder, os.path.realpath(run_folder)}:
        line = line.replace(folder, '<run>')
    for pattern, replacement in MASKS:
        line = pattern.sub(replacement, line)
    return line


def environment(run_folder):
    home = os.path.join(run_folder, 'home')
    env = {
        'HOME': home,
        'XDG_DATA_HOME': os.path.join(home, '.local/share'),
        'XDG_STATE_HOME': os.path.join(home, '.local/state'),
        'XDG_CONFIG_HOME': os.path.join(home, '.config'),
        'XDG_CACHE_HOME': os.path.join(home, '.cache'),
        'TMPDIR': os.path.join(run_folder, 'tmp'),
        'PATH': os.path.join(run_folder, 'bin'),
        'LC_ALL': 'C.UTF-8',
        'TZ': 'UTC',
        'REKORDBOX_MASTER_DB_KEY': TEST_KEY,
    }
    for name in ('http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy'):
        env[name] = CLOSED_PORT_PROXY
    for path in list(env.values()):
        if path.startswith(run_folder):
            os.makedirs(path, exist_ok=True)
    return env


def replay(program, edition, library, out_file):
    run_folder = tempfile.mkdtemp(prefix='replay-')
    try:
        raw = os.path.join(run_folder, 'answers.jsonl')
        done = subprocess.run([program, '--edition', edition, '--library', library, '--root',
                               os.path.join(run_folder, 'root'), '--output', raw],
                              env=environment(run_folder), capture_output=True, text=True, timeout=3600)
        if done.stderr:
            sys.stderr.write(''.join(f'{edition}/{library}: {line}\n' for line in done.stderr.splitlines()))
        if done.returncode != 0:
            sys.stderr.write(done.stdout)
            raise SystemExit(f'{edition}/{library}: replay failed ({done.returncode})')
        count = 0
        with open(raw, encoding='utf-8', errors='replace') as source, open(out_file, 'w', encoding='utf-8') as out:
            for line in source:
                out.write(mask(line, run_folder))
                count += 1
        return count
    finally:
        shutil.rmtree(run_folder, ignore_errors=True)


def compare(before_dir, after_dir, names):
    differences = 0
    for name in names:
        with open(os.path.join(before_dir, name), encoding='utf-8') as f:
            before = f.read().splitlines()
        with open(os.path.join(after_dir, name), encoding='utf-8') as f:
            after = f.read().splitlines()
        for line in difflib.unified_diff(before, after, f'before/{name}', f'after/{name}', lineterm='', n=0):
            print(line)
            if line.startswith(('+', '-')) and not line.startswith(('+++', '---')):
                differences += 1
    return differences


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('build_dir')
    parser.add_argument('out_dir')
    parser.add_argument('--compare', metavar='BEFORE_DIR')
    parser.add_argument('--only', action='append', default=[], metavar='EDITION/LIBRARY')
    parser.add_argument('--jobs', type=int, default=4, help='runs at the same time')
    args = parser.parse_args()
    program = os.path.abspath(os.path.join(args.build_dir, 'tools', 'replay_routes'))
    os.makedirs(args.out_dir, exist_ok=True)
    runs = [(e, lib) for e in EDITIONS for lib in LIBRARIES if not args.only or f'{e}/{lib}' in args.only]
    names = [f'{e}-{lib}.jsonl' for e, lib in runs]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        counts = list(pool.map(lambda run: replay(program, run[0], run[1],
                                                  os.path.join(args.out_dir, f'{run[0]}-{run[1]}.jsonl')), runs))
    total = 0
    for (edition, library), count in zip(runs, counts):
        print(f'{edition}/{library}: {count} requests')
        total += count
    print(f'{total} requests in all')
    if args.compare:
        differences = compare(args.compare, args.out_dir, names)
        print(f'{total} requests compared: {differences} differing lines')
        return 1 if differences else 0
    return 0


if __name__ == '__main__':
    sys.exit(main())
