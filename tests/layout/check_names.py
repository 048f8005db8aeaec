#!/usr/bin/env python3
"""Checks that no C++ name of the project begins with an underscore.

Names beginning with an underscore are the implementation's; the project's own names drop
it. Comments, string and character literals are not names and are skipped; the system's
names that the code must call by their own spelling (_exit, _Exit and the upper-case
macros such as _SC_PAGESIZE) are allowed.

Usage: check_names.py DIR...           check the C++ files below each folder; prints each
                                       fault as file:line: name, exit 1 on any
       check_names.py --self-test      check planted faults in a tree made here
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layout_script  # noqa: E402  the command line and the planted trees

SOURCE_ENDINGS = ('.cpp', '.hpp', '.h', '.cc')
NAME = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')
RAW_STRING = re.compile(r'(?:u8|u|U|L)?R"([^(\s"\\]{0,16})\(')
SYSTEM_NAMES = {'_exit', '_Exit'}
LITERAL_PREFIXES = {'u8', 'u', 'U', 'L'}
SYSTEM_MACRO = re.compile(r'_[A-Z][A-Z0-9_]*')


def word_before(text, i):
    start = i
    while start > 0 and (text[start - 1].isalnum() or text[start - 1] == '_'):
        start -= 1
    return text[start:i]


def code_only(text):
    """`text` with comments and literals blanked out, line breaks kept."""
    out = []
    i, n = 0, len(text)

    def blank(start, end):
        out.append(''.join('\n' if c == '\n' else ' ' for c in text[start:end]))

    while i < n:
        if text.startswith('//', i):
            end = text.find('\n', i)
            end = n if end < 0 else end
            blank(i, end)
            i = end
            continue
        if text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
            continue
        previous = text[i - 1] if i > 0 else ''
        raw = RAW_STRING.match(text, i)
        if raw and not (previous.isalnum() or previous == '_'):
            close = ')' + raw.group(1) + '"'
            end = text.find(close, raw.end())
            end = n if end < 0 else end + len(close)
            blank(i, end)
            i = end
            continue
        c = text[i]
        # A quote after a number is a digit separator (1'000, 0xFF'FF); after the prefix
        # u8, u, U or L it opens a character literal as a bare quote does.
        if c == '"' or (c == "'" and (not previous.isalnum() or word_before(text, i) in LITERAL_PREFIXES)):
            end = i + 1
            while end < n and text[end] != c and text[end] != '\n':
                end += 2 if text[end] == '\\' else 1
            end = min(end + 1, n)
            blank(i, end)
            i = end
            continue
        out.append(c)
        i += 1
    return ''.join(out)


def faults_in(text):
    """[(line, name)] of the names in `text` that begin with one underscore."""
    found = []
    for number, line in enumerate(code_only(text).split('\n'), 1):
        for m in NAME.finditer(line):
            name = m.group(0)
            if not name.startswith('_') or name.startswith('__'):
                continue
            if name in SYSTEM_NAMES or SYSTEM_MACRO.fullmatch(name):
                continue
            found.append((number, name))
    return found


def check(folders):
    faults = []
    for folder in folders:
        for root, _, names in os.walk(folder):
            for name in sorted(names):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for number, bad in faults_in(f.read()):
                        faults.append(f'{path}:{number}: {bad}')
    return faults


def self_test():
    planted = {
        'a.cpp': (
            '#include <unistd.h>\n'
            'static int _helper() { return 1; }\n'           # fault
            'struct _Index {};\n'                            # fault
            'int f() { return _helper() + 0; }\n'            # fault
            'void g() { _exit(1); }\n'
            'long h() { return sysconf(_SC_PAGESIZE) + 1\'000; }\n'
            '// _tidy trims the edges\n'
            '/* _one and\n   _has */\n'
            'const char* k = "Music/_Serato_";\n'
            'const char* r = R"x(_Annuler)x";\n'
            'const char q = \'_\';\n'
            'const char32_t w = U\'_\';\n'
            '#ifdef __APPLE__\n#endif\n'
            'int __builtin_like = 0;\n'
        ),
        'b.txt': 'int _not_code;\n',
    }
    expected = [(2, '_helper'), (3, '_Index'), (4, '_helper')]
    with tempfile.TemporaryDirectory() as tree:
        for name, text in planted.items():
            with open(os.path.join(tree, name), 'w', encoding='utf-8') as f:
                f.write(text)
        got = faults_in(planted['a.cpp'])
        reported = check([tree])
    problems = []
    if got != expected:
        problems.append(f'planted names: expected {expected}, got {got}')
    if len(reported) != len(expected) or any('b.txt' in r for r in reported):
        problems.append(f'tree check reported {reported}')
    for p in problems:
        print('self-test:', p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(layout_script.main(sys.argv[1:], check, self_test, __doc__, count=None))
