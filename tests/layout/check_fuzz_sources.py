#!/usr/bin/env python3
"""Checks that the fuzz targets of fuzz/CMakeLists.txt list every source they need.

Those targets are built from lists of sources rather than from the folders' libraries (so
that a folder's other sources, and what they reach, stay out), and only by a clang build
that `make test` never makes: a source a reader gained (a header of its own folder with a
source beside it) was left out of the list, and the build of the fuzz targets stopped
linking unseen. For each target, every header of a folder it lists sources of, reached
from those sources through such headers and sources, must have its sources listed too: the
source of the same name beside it, and every source of the folder whose own header it is
(its first include, as each source begins), unless the target links that folder's library
(which brings its folder and, through the table of src/layout.txt, every folder below it).
Headers of other folders are taken for declarations the target does not call.

Usage: check_fuzz_sources.py ROOT          check ROOT/fuzz/CMakeLists.txt against ROOT/src
       check_fuzz_sources.py --self-test   check planted faults in a tree made here
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layout  # noqa: E402  the layer table's reader
import layout_script  # noqa: E402  the command line and the planted trees

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
COMMAND = re.compile(r'\b(set|add_executable|target_link_libraries)\s*\(([^)]*)\)', re.S)
VARIABLE = re.compile(r'\$\{(\w+)\}')
KEYWORDS = {'PRIVATE', 'PUBLIC', 'INTERFACE'}


def words(arguments, variables):
    """The arguments of a CMake command, comments dropped and variables expanded."""
    text = '\n'.join(line.split('#', 1)[0] for line in arguments.splitlines())
    out = []
    for word in text.split():
        if VARIABLE.fullmatch(word) and VARIABLE.fullmatch(word).group(1) in variables:
            out.extend(variables[VARIABLE.fullmatch(word).group(1)])
        else:
            out.append(VARIABLE.sub(lambda m: variables.get(m.group(1), [m.group(0)])[0], word))
    return out


def read_targets(cmake_path, root):
    """{target: (sources relative to ROOT, libraries linked)} of every add_executable."""
    with open(cmake_path, encoding='utf-8') as f:
        text = f.read()
    variables = {'PROJECT_SOURCE_DIR': [root], 'CMAKE_CURRENT_SOURCE_DIR': [os.path.dirname(cmake_path)]}
    targets = {}
    for command, arguments in COMMAND.findall(text):
        args = words(arguments, variables)
        if not args:
            continue
        if command == 'set':
            variables[args[0]] = args[1:]
        elif command == 'add_executable':
            base = os.path.dirname(cmake_path)
            sources = [os.path.relpath(os.path.join(base, s), root) for s in args[1:] if s.endswith('.cpp')]
            targets[args[0]] = (sources, [])
        elif args[0] in targets:
            targets[args[0]][1].extend(a for a in args[1:] if a not in KEYWORDS)
    return targets


def linked_folders(libraries, table):
    """The folders under src/ whose code the libraries bring, those below them included."""
    reach = check_layout.closure(table)
    folders = {check_layout.IMPLIED}
    by_target = {folder.replace('/', '_'): folder for folder in table}
    for library in libraries:
        folder = by_target.get(library)
        if folder:
            folders.add(folder)
            folders.update(reach[folder])
    return folders


def includes(path):
    try:
        with open(path, encoding='utf-8') as f:
            return INCLUDE.findall(f.read())
    except OSError:
        return []


def implementing(src, header):
    """The sources beside `header` that implement it: the one of its name, and those whose
    first include it is."""
    folder = os.path.join(src, os.path.dirname(header))
    stem = os.path.splitext(os.path.basename(header))[0]
    found = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not name.endswith('.cpp'):
            continue
        first = includes(path)[:1]
        if name == stem + '.cpp' or first == [header]:
            found.append(path)
    return found


def missing_sources(root, target, sources, libraries, table):
    """The sources `target` needs and does not list, each with the header that needs it."""
    src = os.path.join(root, 'src')
    linked = linked_folders(libraries, table)
    listed = set(sources)
    own = {os.path.relpath(os.path.dirname(os.path.join(root, s)), src) for s in sources} - linked
    faults = []
    seen = set()
    todo = [os.path.join(root, s) for s in sources]
    while todo:
        path = todo.pop()
        for header in includes(path):
            full = os.path.join(src, header)
            if full in seen or not os.path.isfile(full):
                continue
            seen.add(full)
            if os.path.dirname(header) not in own:
                continue
            todo.append(full)
            for source in implementing(src, header):
                relative = os.path.relpath(source, root)
                if relative not in listed:
                    faults.append(f'{target}: {relative} is not listed, and {header} needs it')
                    listed.add(relative)
                    todo.append(source)
    return faults


def check(root):
    root = os.path.abspath(root)
    table = check_layout.read_table(os.path.join(root, 'src', 'layout.txt'))
    faults = []
    for target, (sources, libraries) in read_targets(os.path.join(root, 'fuzz', 'CMakeLists.txt'), root).items():
        for source in sources:
            if not os.path.isfile(os.path.join(root, source)):
                faults.append(f'{target}: {source} is listed and does not exist')
        faults.extend(missing_sources(root, target, sources, libraries, table))
    return faults


def self_test():
    base_tree = {
        'src/layout.txt': 'base:\ntessera/low:\ntessera/mid: tessera/low\ntessera/top: tessera/mid\n',
        'src/base/text.hpp': '',
        'src/base/text.cpp': '',
        'src/tessera/low/low.hpp': '',
        'src/tessera/low/low.cpp': '',
        'src/tessera/mid/mid.hpp': '#include "tessera/low/low.hpp"\n',
        'src/tessera/mid/mid.cpp': '#include "tessera/mid/mid.hpp"\n#include "tessera/mid/more.hpp"\n',
        'src/tessera/mid/more.hpp': '',
        'src/tessera/mid/more.cpp': '',
        'src/tessera/top/reader.hpp': '',
        'src/tessera/top/reader.cpp': '#include "tessera/top/reader.hpp"\n#include "tessera/top/scanner.hpp"\n'
                                      '#include "tessera/mid/mid.hpp"\n#include "base/text.hpp"\n',
        'src/tessera/top/scanner.hpp': '#include "tessera/top/inline_only.hpp"\n',
        'src/tessera/top/scanner.cpp': '#include "tessera/top/scanner.hpp"\n#include "tessera/top/deep.hpp"\n',
        'src/tessera/top/inline_only.hpp': '',
        'src/tessera/top/deep.hpp': '',
        'src/tessera/top/deep.cpp': '',
        'src/tessera/top/scanner_part.cpp': '#include "tessera/top/scanner.hpp"\n',
        'src/tessera/top/user.cpp': '#include "tessera/top/other.hpp"\n#include "tessera/top/scanner.hpp"\n',
        'src/tessera/top/other.hpp': '',
        'fuzz/reader_fuzz.cpp': '#include "tessera/top/reader.hpp"\n',
    }
    whole = ('set(READER_SOURCES\n  ${PROJECT_SOURCE_DIR}/src/tessera/top/reader.cpp\n'
             '  ${PROJECT_SOURCE_DIR}/src/tessera/top/scanner.cpp  # the reader\'s scanner\n'
             '  ${PROJECT_SOURCE_DIR}/src/tessera/top/scanner_part.cpp\n'
             '  ${PROJECT_SOURCE_DIR}/src/tessera/top/deep.cpp)\n'
             'add_executable(reader_fuzz reader_fuzz.cpp ${READER_SOURCES})\n'
             'target_link_libraries(reader_fuzz PRIVATE tessera_mid pugixml::pugixml)\n')
    cases = [
        ('every source listed', whole, 0, []),
        ('a second source of a header',
         whole.replace('  ${PROJECT_SOURCE_DIR}/src/tessera/top/scanner_part.cpp\n', ''), 1,
         ['src/tessera/top/scanner_part.cpp', 'tessera/top/scanner.hpp']),
        ('a source a listed one needs',
         whole.replace('  ${PROJECT_SOURCE_DIR}/src/tessera/top/deep.cpp)', ')'), 1,
         ['src/tessera/top/deep.cpp', 'tessera/top/deep.hpp']),
        ('a source the reader needs, and what that one needs',
         whole.replace('${READER_SOURCES}', '${PROJECT_SOURCE_DIR}/src/tessera/top/reader.cpp'), 3,
         ['src/tessera/top/scanner.cpp', 'src/tessera/top/scanner_part.cpp', 'src/tessera/top/deep.cpp']),
        ('a header of a folder the target lists no source of: declarations only',
         whole.replace('tessera_mid ', ''), 0, []),
        ('a folder listed and linked both: its library brings the rest',
         whole.replace('deep.cpp)', 'deep.cpp ${PROJECT_SOURCE_DIR}/src/tessera/mid/mid.cpp)'), 0, []),
        ('a folder listed and not linked',
         whole.replace('deep.cpp)', 'deep.cpp ${PROJECT_SOURCE_DIR}/src/tessera/mid/mid.cpp)').replace(
             'tessera_mid ', ''), 1, ['src/tessera/mid/more.cpp', 'tessera/mid/more.hpp']),
        ('a listed source that is gone',
         whole.replace('deep.cpp)', 'deep.cpp ${PROJECT_SOURCE_DIR}/src/tessera/top/gone.cpp)'), 1,
         ['gone.cpp']),
    ]
    failures = []
    for name, cmake, count, named in cases:
        with tempfile.TemporaryDirectory() as root:
            layout_script.plant(root, dict(base_tree, **{'fuzz/CMakeLists.txt': cmake}))
            faults = check(root)
        text = '\n'.join(faults)
        if len(faults) != count or any(word not in text for word in named):
            failures.append(f'{name}: expected {count} fault(s) naming {named}, got {faults}')
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(layout_script.main(sys.argv[1:], check, self_test, __doc__))
