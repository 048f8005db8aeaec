#!/usr/bin/env python3
"""Holds every project source to the project's warning flags.

A target added without the warning flags (or with -Werror left out) compiles silently;
a third-party folder given as -I instead of -isystem makes its headers' warnings ours,
and under -Werror breaks the build for code we do not own. This reads the compile
commands CMake writes and checks each source of the project (everything under the
source tree but third_party/) for both.

Usage: check_warnings.py SOURCE_DIR BUILD_DIR FLAG...   check the build's compile commands;
                                                        prints each fault, exit 1 on any
       check_warnings.py --self-test                    check planted faults in commands made here
"""
import json
import os
import shlex
import sys
import tempfile


def within(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder + os.sep)


def include_dirs(arguments, directory):
    """The folders given as -I (not -isystem), absolute."""
    dirs = []
    i = 0
    while i < len(arguments):
        argument = arguments[i]
        if argument == '-I' and i + 1 < len(arguments):
            dirs.append(arguments[i + 1])
            i += 1
        elif argument.startswith('-I'):
            dirs.append(argument[2:])
        i += 1
    return [os.path.normpath(os.path.join(directory, d)) for d in dirs]


def check(source_dir, build_dir, flags, commands):
    """The list of faults in `commands` (entries of compile_commands.json)."""
    third_party = os.path.join(source_dir, 'third_party')
    faults = []
    for entry in commands:
        directory = entry.get('directory', build_dir)
        source = os.path.normpath(os.path.join(directory, entry['file']))
        if not within(source, source_dir) or within(source, third_party) or within(source, build_dir):
            continue
        arguments = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
        relative = os.path.relpath(source, source_dir)
        missing = [flag for flag in flags if flag not in arguments]
        if missing:
            faults.append(f'{relative}: compiled without {" ".join(missing)}')
        for folder in include_dirs(arguments, directory):
            if within(folder, third_party) or not (within(folder, source_dir) or within(folder, build_dir)):
                faults.append(f'{relative}: third-party folder {folder} given as -I; make it -isystem')
    return faults


def self_test():
    """0 when each planted fault is reported and nothing else is."""
    flags = ['-Wall', '-Wshadow', '-Werror']
    with tempfile.TemporaryDirectory() as root:
        source_dir = os.path.join(root, 'project')
        build_dir = os.path.join(source_dir, 'build')
        good = f'c++ -I{source_dir}/src -I../tests -isystem {source_dir}/third_party/x -Wall -Wshadow -Werror -c'
        commands = [
            {'directory': build_dir, 'file': f'{source_dir}/src/a/good.cpp', 'command': good + ' a.cpp'},
            {'directory': build_dir, 'file': '../tests/a/relative.cpp', 'command': good + ' b.cpp'},
            {'directory': build_dir, 'file': f'{source_dir}/src/a/arguments.cpp',
             'arguments': ['c++', '-Wall', '-Wshadow', '-Werror', '-I', f'{source_dir}/src', '-c', 'c.cpp']},
            # Faults: a flag left out, -Werror left out, third-party and outside folders as -I.
            {'directory': build_dir, 'file': f'{source_dir}/src/a/no_shadow.cpp',
             'command': f'c++ -Wall -Werror -c d.cpp'},
            {'directory': build_dir, 'file': f'{source_dir}/bench/no_werror.cpp',
             'command': f'c++ -Wall -Wshadow -c e.cpp'},
            {'directory': build_dir, 'file': f'{source_dir}/tests/vendored.cpp',
             'command': good + f' -I{source_dir}/third_party/sqlcipher f.cpp'},
            {'directory': build_dir, 'file': f'{source_dir}/tools/outside.cpp',
             'arguments': ['c++', '-Wall', '-Wshadow', '-Werror', '-I', '/opt/lib/include', '-c', 'g.cpp']},
            # Not ours: third-party, generated and outside sources are passed over.
            {'directory': build_dir, 'file': f'{source_dir}/third_party/sqlcipher/sqlite3.c', 'command': 'cc -c h.c'},
            {'directory': build_dir, 'file': f'{build_dir}/generated.cpp', 'command': 'c++ -c i.cpp'},
            {'directory': build_dir, 'file': '/usr/src/other.cpp', 'command': 'c++ -c j.cpp'},
        ]
        faults = check(source_dir, build_dir, flags, commands)
    expected = ['bench/no_werror.cpp', 'src/a/no_shadow.cpp', 'tests/vendored.cpp', 'tools/outside.cpp']
    found = sorted(f.split(': ', 1)[0] for f in faults)
    if found != expected:
        print('self-test: expected faults in', expected, 'got', faults)
        return 1
    return 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    if len(argv) < 4:
        print(__doc__)
        return 2
    source_dir, build_dir, flags = os.path.realpath(argv[1]), os.path.realpath(argv[2]), argv[3:]
    with open(os.path.join(build_dir, 'compile_commands.json'), encoding='utf-8') as f:
        commands = json.load(f)
    faults = check(source_dir, build_dir, flags, commands)
    for fault in faults:
        print(fault)
    if not any(within(os.path.join(e.get('directory', build_dir), e['file']), os.path.join(source_dir, 'src'))
               for e in commands):
        print('no source of src/ in the compile commands')
        return 1
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
