#!/usr/bin/env python3
"""Checks the includes under src/ against the layer table src/layout.txt.

A file may include headers of its own folder, of base and of the folders on its folder's
line, and no other: a folder's line names exactly the folders it includes directly, so a
folder on a line whose headers that folder no longer includes is a fault too, as is base
written on a line (it is implied). A file may not include another folder's *_internal.hpp,
nor name another folder's detail:: namespace. The shared layers (base and formats/*) declare
their code in namespaces named after their folders (formats/rekordbox in
formats::rekordbox...), so that a name says where it lives. The HTTP server's framework (Boost.Beast and
Boost.Asio) is included by the sources of src/http only and by its *_internal.hpp (which no
other folder may include), never by a public header. Every folder
holding sources must be in the table, and the table must have no cycle.

Usage: check_layout.py SRC_DIR            check a tree; prints each fault, exit 1 on any
       check_layout.py --self-test        check planted faults in a tree made here
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layout_script  # noqa: E402  the command line and the planted trees

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
NAMESPACE = re.compile(r'^\s*namespace\s+([A-Za-z_][\w:]*)\s*\{')
DETAIL_USE = re.compile(r'\b([A-Za-z_]\w*)::detail::')
SERVER_FRAMEWORK = re.compile(r'^\s*#\s*include\s+<boost/(beast|asio)[/.>]')
SERVER_FOLDER = 'http'
SERVER_FILES = ('.cpp', '_internal.hpp')  # the files of SERVER_FOLDER that may see its framework
SOURCE_ENDINGS = ('.cpp', '.hpp', '.h')
IMPLIED = 'base'  # every folder may include it; no line names it
SHARED_LAYERS = ('base', 'formats')  # folders whose namespaces follow their paths


def read_table(path):
    """{folder: [folders it builds on]} in file order; raises ValueError on a bad line."""
    table = {}
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            m = re.fullmatch(r'([a-z_/]+):\s*(.*)', line)
            if not m:
                raise ValueError(f'{path}:{number}: not "folder: folders..."')
            if m.group(1) in table:
                raise ValueError(f'{path}:{number}: {m.group(1)} is listed twice')
            table[m.group(1)] = m.group(2).split()
    return table


def closure(table):
    """{folder: every folder it may include}, or raises ValueError naming a cycle."""
    done, allowed = set(), {}

    def visit(folder, path):
        if folder in path:
            raise ValueError('cycle in the table: ' + ' -> '.join(path + [folder]))
        if folder in done:
            return allowed[folder]
        if folder not in table:
            raise ValueError(f'{path[-1]} builds on {folder}, which is not in the table')
        reach = set()
        for used in table[folder]:
            reach.add(used)
            reach |= visit(used, path + [folder])
        allowed[folder] = reach
        done.add(folder)
        return reach

    for folder in table:
        visit(folder, [])
    return allowed


def folder_of(relative, folders):
    """The longest table folder that holds the file (path relative to src), or None."""
    directory = os.path.dirname(relative)
    best = None
    for folder in folders:
        if directory == folder or directory.startswith(folder + '/'):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def strip_comment(line):
    return line.split('//', 1)[0]


def sources(src):
    for root, _, names in os.walk(src):
        for name in sorted(names):
            if name.endswith(SOURCE_ENDINGS):
                path = os.path.join(root, name)
                yield os.path.relpath(path, src), path


def check(src, table_path=None):
    """The list of faults found under `src` (empty when the layout holds)."""
    table_path = table_path or os.path.join(src, 'layout.txt')
    try:
        table = read_table(table_path)
        closure(table)  # refuses a cycle and a folder missing from the table
    except ValueError as error:
        return [str(error)]
    faults = []
    for folder, uses in table.items():
        if IMPLIED in uses:
            faults.append(f'{folder}: {IMPLIED} is implied on every line and is not written')
    files = dict(sources(src))
    included_folders = {folder: set() for folder in table}

    # Which folders declare each namespace name (the last component of a declaration).
    owners = {}
    for relative, path in files.items():
        folder = folder_of(relative, table)
        with open(path, encoding='utf-8', errors='replace') as f:
            for line in f:
                m = NAMESPACE.match(line)
                if m:
                    for part in m.group(1).split('::'):
                        owners.setdefault(part, set()).add(folder)

    for relative, path in sorted(files.items()):
        folder = folder_of(relative, table)
        if folder is None:
            faults.append(f'{relative}: its folder is not in {os.path.basename(table_path)}')
            continue
        with open(path, encoding='utf-8', errors='replace') as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            where = f'{relative}:{number}'
            m = INCLUDE.match(line)
            if m:
                included = os.path.normpath(m.group(1))
                if included not in files:
                    continue  # not a file of src/ (a sibling of a test, a generated file)
                target = folder_of(included, table)
                included_folders[folder].add(target)
                if target != folder and target != IMPLIED and target not in table[folder]:
                    faults.append(f'{where}: {folder} may not include {included} ({target})')
                if target != folder and included.endswith('_internal.hpp'):
                    faults.append(f'{where}: {included} is internal to {target}')
            if SERVER_FRAMEWORK.match(line) and (folder != SERVER_FOLDER or not relative.endswith(SERVER_FILES)):
                faults.append(f'{where}: the server framework belongs to the sources of {SERVER_FOLDER}')
            m = NAMESPACE.match(line)
            if m and folder.split('/')[0] in SHARED_LAYERS:
                expected = folder.replace('/', '::')
                if m.group(1) != expected and not m.group(1).startswith(expected + '::'):
                    faults.append(f'{where}: namespace {m.group(1)} is not under {expected}')
            for m in DETAIL_USE.finditer(strip_comment(line)):
                owning = owners.get(m.group(1))
                if owning and folder not in owning:
                    faults.append(f'{where}: {m.group(1)}::detail:: belongs to {", ".join(sorted(owning))}')
    for folder, uses in table.items():
        for used in uses:
            if used != IMPLIED and used not in included_folders[folder]:
                faults.append(f'{folder}: {used} is on its line but none of its headers is included there')
    return faults


PLANTED = {
    'layout.txt': ('base:\nformats/deck:\ntessera/core: base\ntessera/tags: tessera/core\napp: tessera/tags\n'
                   'http: tessera/core\n'),
    'base/text.hpp': 'namespace base::text {}\n',
    'base/moved.hpp': 'namespace tessera::text {}\n',
    'formats/deck/deck.hpp': 'namespace formats::deck::cues {}\nnamespace formats::other {}\nnamespace {}\n',
    'tessera/core/core.hpp': '#pragma once\n',
    'tessera/tags/tags.hpp': ('#include "base/text.hpp"\n#include "tessera/core/core.hpp"\n'
                              'namespace tessera::tags { namespace detail {} }\n'),
    'tessera/tags/tags_internal.hpp': '#pragma once\n',
    'app/app.hpp': '#include "tessera/tags/tags.hpp"\n',
    # The faults the self-test expects, one per rule:
    'app/chain.cpp': '#include "tessera/core/core.hpp"\n',  # allowed only through tessera/tags
    'base/bad.cpp': '#include "tessera/tags/tags.hpp"\n',
    'app/peek.cpp': '#include "tessera/tags/tags_internal.hpp"\nint x = tags::detail::y;  // tags::detail::z\n',
    'other/loose.cpp': '\n',
    'http/server.cpp': '#include <boost/beast/http.hpp>\n#include <boost/asio.hpp>\n',
    'http/server.hpp': '#include <boost/asio/io_context.hpp>\n',
    'http/server_internal.hpp': '#include <boost/beast/core.hpp>\n',  # reached by http's sources only
    'app/client.cpp': '#include <boost/beast/core.hpp>\n',
    'app/client_internal.hpp': '#include <boost/asio/post.hpp>\n',
}


def self_test():
    with tempfile.TemporaryDirectory() as root:
        layout_script.plant(root, PLANTED)
        faults = check(root)
        expected = [
            'app/chain.cpp:1: app may not include tessera/core/core.hpp (tessera/core)',
            'app/client.cpp:1: the server framework belongs to the sources of http',
            'app/client_internal.hpp:1: the server framework belongs to the sources of http',
            'app/peek.cpp:1: tessera/tags/tags_internal.hpp is internal to tessera/tags',
            'app/peek.cpp:2: tags::detail:: belongs to tessera/tags',
            'base/bad.cpp:1: base may not include tessera/tags/tags.hpp (tessera/tags)',
            'base/moved.hpp:1: namespace tessera::text is not under base',
            'formats/deck/deck.hpp:2: namespace formats::other is not under formats::deck',
            'http/server.hpp:1: the server framework belongs to the sources of http',
            'http: tessera/core is on its line but none of its headers is included there',
            'other/loose.cpp: its folder is not in layout.txt',
            'tessera/core: base is implied on every line and is not written',
        ]
        problems = []
        if sorted(faults) != expected:
            problems.append('planted faults: got\n  ' + '\n  '.join(sorted(faults)))
        with open(os.path.join(root, 'layout.txt'), 'a', encoding='utf-8') as f:
            f.write('base: app\n')
        if check(root) != [f'{os.path.join(root, "layout.txt")}:7: base is listed twice']:
            problems.append('a folder listed twice was not refused')
        with open(os.path.join(root, 'layout.txt'), 'w', encoding='utf-8') as f:
            f.write('base: app\ntessera/tags: base\napp: tessera/tags\nhttp: base\nother:\n')
        cycle = check(root)
        if len(cycle) != 1 or not cycle[0].startswith('cycle in the table: base -> app -> tessera/tags -> base'):
            problems.append(f'a cycle was not refused: {cycle}')
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(layout_script.main(sys.argv[1:], check, self_test, __doc__))
