#!/usr/bin/env python3
"""Replays a fixed set of requests over every route of the web application, for both
editions and three synthetic libraries (none, a small one, an awkward one), and writes the masked answers to a folder: one file
per edition and library, one JSON line per request (see tools/replay_routes.cpp for the
requests). Run it on two commits and compare the folders to see whether a change moved an
answer; --compare does the comparison and prints each difference.

Each run has a folder of its own (HOME, the XDG folders and TMPDIR inside it), no program
on PATH and every proxy pointed at a closed local port, so no route reaches the network or
starts a program, and nothing outside the folder is touched. The application starts its
worker processes from its own executable: here that is this program again, which refuses
their arguments, so routes that need a worker answer as when one fails.

What varies between two runs of the same commit is masked here, and only here (MASKS):
the run's folder, the process's snapshot folder, dates and times, UUIDs, long hexadecimal
ids, job ids, the account link's code and challenge, measured durations, a file answer's
validators, the access token and epoch times; the bodies of BACKGROUND_ROUTES, and the bodies
and statuses of the energy passes' compute routes (RACING_ROUTES). The
comparison masks both sides again, so a mask added later applies to answers kept before.

Usage: replay_routes.py BUILD_DIR OUT_DIR [--compare BEFORE_DIR] [--only EDITION/LIBRARY] [--jobs N]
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
# "large" (400 tracks with stand-in audio files) is left out unless asked with --only: the
# collection export alone then takes longer than the rest of a run.
LIBRARIES = ('none', 'small', 'awkward')
EVERY_LIBRARY = LIBRARIES + ('large',)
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
    # Job ids: twelve hexadecimal digits drawn at random (one letter at least, so that no
    # decimal track id is taken for one).
    (re.compile(r'\b(?=[0-9]*[a-f])[0-9a-f]{12}\b'), '<job>'),
    # ...and one drawn without a letter (about one in three hundred), where a key names it.
    (re.compile(r'(\\"job\\":\\")[0-9]{12}(?=\\")'), r'\1<job>'),
    # The account link's code and challenge, drawn at random.
    (re.compile(r'(\\"code\\":\\")[A-Z0-9]{4}-[A-Z0-9]{4}'), r'\1<code>'),
    (re.compile(r'(\\"defi\\":\\")[A-Za-z0-9_-]+'), r'\1<defi>'),
    # A file answer's validators: the file's inode and times.
    (re.compile(r'\["ETag","[^"\\]*(?:\\.[^"\\]*)*"\]'), '["ETag","<etag>"]'),
    (re.compile(r'\["Last-Modified","[^"]*"\]'), '["Last-Modified","<time>"]'),
    # Measured durations and estimates of what is left ("duree_s", "ecoule_s", "reste_s").
    (re.compile(r'(\\"[a-z]+_s\\":)[0-9.e+-]+'), r'\1<seconds>'),
    (re.compile(r'mb_jeton=[A-Za-z0-9_-]+'), 'mb_jeton=<token>'),
    (re.compile(r'\b1[6-9]\d{8}(?:\.\d+)?\b'), '<epoch>'),
    (re.compile(r'\b1[6-9]\d{11}\b'), '<epoch-ms>'),
]


# Routes whose answer tells how far work on a thread of its own has gone when asked (the
# filing reliability measure: whether it is up to date, its running task): a matter of
# timing between two runs of the same commit. Their lines keep the request and the status;
# the body is masked.
# Answers that follow work running aside, whose progress at the moment of the request
# varies between runs: the advisor's first pass (busy, or done with its error), the energy
# passes (their count of passes under way decides between 200 and 429) and their jobs list.
BACKGROUND_ROUTES = ('/api/rangement/fiabilite', '/api/advisor', '/api/manage/jobs')
RACING_ROUTES = ('/api/manage/energy/',)
BACKGROUND_PATH = re.compile(r'"path":"(' + '|'.join(re.escape(p) for p in BACKGROUND_ROUTES) + r')"')
RACING_PATH = re.compile(r'"path":"(' + '|'.join(re.escape(p) for p in RACING_ROUTES) + r')[^"]*/compute"')


def mask(line, run_folder):
    for folder in {run_folder, os.path.realpath(run_folder)}:
        line = line.replace(folder, '<run>')
    for pattern, replacement in MASKS:
        line = pattern.sub(replacement, line)
    racing = RACING_PATH.search(line)
    if (BACKGROUND_PATH.search(line) or racing) and line.lstrip().startswith('{'):
        record = json.loads(line)
        if 'body' in record:
            record['body'] = '<background work>'
        if racing and 'status' in record:
            record['status'] = '<background work>'
        line = json.dumps(record, ensure_ascii=False, sort_keys=True, separators=(',', ':')) + '\n'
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
        # The slow answers the program names; the application's own worker processes, which
        # start this program again with their own arguments, are refused by it and say so.
        slow = [line for line in done.stderr.splitlines() if line.endswith(' s')]
        sys.stderr.write(''.join(f'{edition}/{library}: {line}\n' for line in slow))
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
            before = [mask(line, '<run>') for line in f.read().splitlines()]
        with open(os.path.join(after_dir, name), encoding='utf-8') as f:
            after = [mask(line, '<run>') for line in f.read().splitlines()]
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
    parser.add_argument('--compare-only', action='store_true', help='compare OUT_DIR with --compare, replay nothing')
    args = parser.parse_args()
    program = os.path.abspath(os.path.join(args.build_dir, 'tools', 'replay_routes'))
    os.makedirs(args.out_dir, exist_ok=True)
    runs = [(e, lib) for e in EDITIONS for lib in (EVERY_LIBRARY if args.only else LIBRARIES)
            if not args.only or f'{e}/{lib}' in args.only]
    names = [f'{e}-{lib}.jsonl' for e, lib in runs]
    if args.compare_only:
        counts = []
        for name in names:
            with open(os.path.join(args.out_dir, name), encoding='utf-8') as f:
                counts.append(sum(1 for _ in f))
    else:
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
