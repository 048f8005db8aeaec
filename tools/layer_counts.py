#!/usr/bin/env python3
"""Counts, per folder of src/layout.txt, how far the table lets it reach and how many of
its includes the table allows only through a chain.

For each folder: the folders reachable through the table (transitively, base counted),
the folders whose headers it includes directly (base counted), and those of them that its
own line does not name (allowed only through a chain of lines). Base counts as named on a
line when the line writes it or when no line does (the table then implies it). The closing
line gives the totals over all folder-to-folder includes.

Usage: layer_counts.py SRC_DIR
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'layout'))
import check_layout  # noqa: E402

BASE = 'base'


def direct_uses(src, table):
    """{folder: set of the other folders whose headers it includes}."""
    files = dict(check_layout.sources(src))
    uses = {folder: set() for folder in table}
    for relative, path in files.items():
        folder = check_layout.folder_of(relative, table)
        if folder is None:
            continue
        with open(path, encoding='utf-8', errors='replace') as f:
            for line in f:
                m = check_layout.INCLUDE.match(line)
                if not m:
                    continue
                included = os.path.normpath(m.group(1))
                if included not in files:
                    continue
                target = check_layout.folder_of(included, table)
                if target and target != folder:
                    uses[folder].add(target)
    return uses


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    src = argv[1]
    table = check_layout.read_table(os.path.join(src, 'layout.txt'))
    reach = check_layout.closure(table)
    uses = direct_uses(src, table)
    base_implied = not any(BASE in line for line in table.values())
    edges = chained = 0
    width = max(len(f) for f in table)
    print(f'{"folder":<{width}}  reach  direct  chained')
    for folder in table:
        named = set(table[folder]) | ({BASE} if base_implied and folder != BASE else set())
        reachable = reach[folder] | ({BASE} if folder != BASE else set())
        through_chain = sorted(d for d in uses[folder] if d not in named)
        edges += len(uses[folder])
        chained += len(through_chain)
        print(f'{folder:<{width}}  {len(reachable):>5}  {len(uses[folder]):>6}  {len(through_chain):>7}'
              + (f'  ({" ".join(through_chain)})' if through_chain else ''))
    print(f'folder-to-folder includes: {edges}; allowed only through a chain: {chained}')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
