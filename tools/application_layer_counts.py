#!/usr/bin/env python3
"""Counts how much of the application's state and rules still sits in the route layers.

Two figures: the functions of 40 lines or more in src/api/ and src/app/ (a handler that
long does more than parse, call and answer), measured as the long-function check measures
them (from the line of the body's opening brace to that of its closing brace); and the
files outside src/api/ that include a header of src/api/ (other layers reaching into the
route layer for state or rules). --list names each one.

Usage: application_layer_counts.py SRC_DIR [--list]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'layout'))
import check_layout  # noqa: E402
import check_long_functions  # noqa: E402

LONG = 40
ROUTE_FOLDERS = ('api', 'app')


def long_functions(src):
    found = check_long_functions.long_functions(src, limit=LONG - 1)
    return [(f, name, n) for f, name, n in found if f.split(os.sep)[0] in ROUTE_FOLDERS]


def api_includers(src):
    out = []
    for relative, path in check_layout.sources(src):
        if relative.split(os.sep)[0] == 'api':
            continue
        with open(path, encoding='utf-8', errors='replace') as f:
            if any((m := check_layout.INCLUDE.match(line)) and m.group(1).startswith('api/') for line in f):
                out.append(relative)
    return sorted(out)


def main(argv):
    if len(argv) not in (2, 3) or (len(argv) == 3 and argv[2] != '--list'):
        print(__doc__)
        return 2
    src = argv[1]
    functions = long_functions(src)
    includers = api_includers(src)
    if len(argv) == 3:
        for f, name, n in functions:
            print(f'long: {f} {name} {n}')
        for f in includers:
            print(f'includes api/: {f}')
    print(f'functions of {LONG} lines or more in api/ and app/: {len(functions)}')
    print(f'files outside api/ including api/ headers: {len(includers)}')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
