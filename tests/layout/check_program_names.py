#!/usr/bin/env python3
"""Checks that no program the project builds is named like a DJ program that a guard waits for.

The write checks take any running program whose name begins with "rekordbox" or "lexicon"
for that application, and the toolkit's editors any whose name begins with "mixxx" or
"serato dj" (letter case aside): one of the project's own programs so named, running, would
make the writes of the application and of the other tests refuse. The programs are those
of the CMake files (add_executable, tessera_test) and those the scripts compile themselves
(the -o of a compiler's command line).

Usage: check_program_names.py ROOT       check the checkout at ROOT; prints each fault as
                                         file:line: name, exit 1 on any
       check_program_names.py --self-test   check planted faults in a tree made here
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layout_script  # noqa: E402  the command line and the planted trees

GUARDED_PREFIXES = ('rekordbox', 'lexicon', 'mixxx', 'serato dj')
SKIPPED_FOLDERS = {'.git', 'third_party', 'node_modules'}
CMAKE_PROGRAM = re.compile(r'\b(?:add_executable|tessera_test)\(\s*([A-Za-z0-9_.+-]+)')
COMPILERS = re.compile(r'(?:\$\{?cxx\}?|\$\{?CXX\}?|\bclang\+\+|\bclang\b|\bg\+\+|\bc\+\+|\bgcc\b|\bcc\b)')
OUTPUT = re.compile(r'(?:^|\s)-o\s+("[^"]+"|\'[^\']+\'|\S+)')


def guarded(name):
    lower = name.lower()
    return any(lower.startswith(p) for p in GUARDED_PREFIXES)


def is_script(path):
    """A shell script: a .sh file, or a file without extension whose first line runs a shell."""
    if path.endswith('.sh'):
        return True
    if os.path.splitext(path)[1]:
        return False
    try:
        with open(path, encoding='utf-8') as f:
            first = f.readline()
    except (OSError, UnicodeDecodeError):
        return False
    return first.startswith('#!') and re.search(r'\b(ba|da|z)?sh\b', first) is not None


def commands(text):
    """(first line number, command) for each command, backslash-continued lines joined."""
    out = []
    start, parts = None, []
    for number, line in enumerate(text.split('\n'), 1):
        if start is None:
            start = number
        stripped = line.rstrip()
        if stripped.endswith('\\'):
            parts.append(stripped[:-1])
            continue
        parts.append(stripped)
        out.append((start, ' '.join(parts)))
        start, parts = None, []
    return out


def programs_of_cmake(text):
    return [(text.count('\n', 0, m.start()) + 1, m.group(1)) for m in CMAKE_PROGRAM.finditer(text)]


def programs_of_script(text):
    found = []
    for line, command in commands(text):
        code = command.split('#', 1)[0] if command.lstrip().startswith('#') else command
        if not COMPILERS.search(code):
            continue
        for m in OUTPUT.finditer(code):
            target = m.group(1).strip('"\'')
            found.append((line, target.rstrip('/').rsplit('/', 1)[-1]))
    return found


def check(root):
    faults = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders
                               if d not in SKIPPED_FOLDERS and not d.startswith('build'))
        for name in sorted(files):
            path = os.path.join(folder, name)
            if name == 'CMakeLists.txt' or name.endswith('.cmake'):
                reader = programs_of_cmake
            elif is_script(path):
                reader = programs_of_script
            else:
                continue
            with open(path, encoding='utf-8', errors='replace') as f:
                text = f.read()
            for line, program in reader(text):
                if guarded(program):
                    faults.append(f'{os.path.relpath(path, root)}:{line}: {program}')
    return faults


def self_test():
    planted = {
        'CMakeLists.txt': ('add_executable(quillmarsh main.cpp)\n'
                           'add_executable(Rekordbox_tool tool.cpp)\n'              # fault
                           'add_executable(bench_rekordbox_pdb b.cpp)\n'),
        'tests/t.cmake': ('tessera_test(toolkit_mixxx_tests LABEL mixxx SOURCES a.cpp)\n'
                          'tessera_test(\n  lexicon_tests LABEL lexicon SOURCES a.cpp)\n'),  # fault
        'fuzz/build.sh': ('#!/usr/bin/env bash\n'
                          '"$cxx" -std=c++20 \\\n  "$here/fuzz/a.cpp" \\\n  -o "$out/mixxx_fuzz"\n'  # fault
                          '"$cxx" -O1 a.cpp -o "$out/pdb_fuzz"\n'
                          'yt-dlp -o "$out/rekordbox.%(ext)s" URL\n'
                          '# "$cxx" a.cpp -o "$out/lexicon_old"\n'),
        'tools/run': '#!/bin/sh\nclang++ x.cpp -o ../Lexicon-probe\n',          # fault
        'build-clang/CMakeLists.txt': 'add_executable(rekordbox_generated x.cpp)\n',
        'fuzz/notes.txt': 'add_executable(rekordbox_in_notes x.cpp)\n',
    }
    expected = ['CMakeLists.txt:2: Rekordbox_tool', 'fuzz/build.sh:2: mixxx_fuzz',
                'tests/t.cmake:2: lexicon_tests', 'tools/run:2: Lexicon-probe']
    with tempfile.TemporaryDirectory() as tree:
        layout_script.plant(tree, planted)
        reported = check(tree)
    problems = []
    if reported != expected:
        problems.append(f'expected {expected}, got {reported}')
    for p in problems:
        print('self-test:', p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(layout_script.main(sys.argv[1:], check, self_test, __doc__))
