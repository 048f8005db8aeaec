#!/usr/bin/env python3
"""Lists the functions under src/ of LIMIT lines or more and holds them to an allow-list.

A function's length is counted in lines, from the line of its body's opening brace to the
line of its closing brace. A function of LIMIT lines or more must be on the allow-list
(one line per function: file relative to src, the function's name, its length), and may
not grow past the length listed there. The list only shrinks: an entry whose function is
gone, now under the limit or shorter than listed must be removed or lowered, so that
the list always shows today's long functions and their lengths.

Functions are found in the code with comments, literals and preprocessor lines blanked
out: a body is a brace at namespace or class level whose head (the text since the last
";", "{" or "}" at that level) is a declaration with its parameter list, not a namespace,
a class, an enumeration or an initializer.

Usage: check_long_functions.py SRC_DIR ALLOW_LIST   prints each fault, exit 1 on any
       check_long_functions.py SRC_DIR --list       prints the functions at the limit or over
                                                   in the allow-list's form
       check_long_functions.py --self-test          checks planted cases in a tree made here
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_names import code_only  # noqa: E402

LIMIT = 100  # lines: a function this long or longer is long
SOURCE_ENDINGS = ('.cpp', '.hpp', '.h')
SCOPE_KEYWORD = re.compile(r'\b(namespace|class|struct|union|enum)\b')
NAME_BEFORE_PARAMETERS = re.compile(r'((?:[A-Za-z_]\w*\s*(?:<[^()]*>)?\s*::\s*)*~?[A-Za-z_]\w*|operator\s*\S+?)\s*$')


def without_preprocessor(code):
    """`code` with preprocessor lines (and their continuations) blanked, line breaks kept."""
    out, continued = [], False
    for line in code.split('\n'):
        if continued or line.lstrip().startswith('#'):
            continued = line.rstrip().endswith('\\')
            out.append('')
        else:
            out.append(line)
    return '\n'.join(out)


def top_level(text):
    """`text` without what lies inside parentheses and brackets."""
    out, depth = [], 0
    for c in text:
        if c in '([':
            depth += 1
        elif c in ')]':
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(c)
    return ''.join(out)


def without_template_prefix(text):
    """`text` without a leading "template <...>" (angle brackets balanced) and access label."""
    while True:
        text = re.sub(r'^(public|private|protected)\s*:\s*', '', text)
        m = re.match(r'template\s*<', text)
        if not m:
            return text
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {'<': 1, '>': -1}.get(text[i], 0)
            i += 1
        text = text[i:].lstrip()


def kind_of(head):
    """What a brace opened after `head` at namespace or class level starts: a 'function'
    body, a 'scope' (namespace, class, enumeration, extern block), a 'member-init' brace of
    a constructor's initializer list, or an 'other' brace (an initializer)."""
    text = without_template_prefix(' '.join(head.split()))
    if not text:
        return 'other'
    if re.match(r'extern\b', text):
        return 'scope'
    outer = top_level(re.sub(r'\boperator\s*(\(\)|[^\s(]+)', 'operator', text))
    if re.search(r'(^|[^=!<>])=($|[^=])', outer):
        return 'other'  # an initializer, or a lambda given to a variable
    if '(' not in text:
        return 'scope' if SCOPE_KEYWORD.search(text) else 'other'
    tail = text[text.rfind(')') + 1:]
    if re.search(r'(^|[^:]):([^:]|$)', tail) and re.search(r'[\w>]\s*$', tail):
        return 'member-init'
    if re.match(r'(class|struct|union|enum)\b', text) and \
            not re.search(r'\)\s*((const|noexcept|override|final|&|&&)\s*)*(->.*)?$', text):
        return 'scope'  # a class whose head holds parentheses (alignas(8), a base's argument)
    return 'function'


def name_of(head):
    """The (qualified) name of the function a head declares, "?" when none shows."""
    text = without_template_prefix(' '.join(head.split()))
    depth, cut = 0, None
    for i, c in enumerate(text):
        if c == '(':
            if depth == 0:
                cut = i
                if not re.search(r'\boperator\s*$', text[:i]):
                    break
            depth += 1
        elif c == ')':
            depth -= 1
    before = text[:cut] if cut is not None else text
    m = NAME_BEFORE_PARAMETERS.search(before)
    return re.sub(r'\s+', '', m.group(1)) if m else '?'


def functions_in(text):
    """[(name, first line, length in lines)] of the function bodies in a C++ text."""
    code = without_preprocessor(code_only(text))
    found = []
    stack = []  # (kind, line of the brace, head) of each open brace
    head, line = [], 1
    for c in code:
        if c == '\n':
            line += 1
        top = stack[-1][0] if stack else 'scope'
        if top in ('function', 'other', 'inner'):
            if c == '{':
                stack.append(('inner', line, ''))
            elif c == '}':
                kind, start, h = stack.pop()
                if kind == 'function':
                    found.append((name_of(h), start, line - start + 1))
                if kind != 'inner':
                    head = []
            continue
        if top in ('member-init', 'init-inner'):
            head.append(c)
            if c == '{':
                stack.append(('init-inner', line, ''))
            elif c == '}':
                stack.pop()
            continue
        if c == '{':
            kind = kind_of(''.join(head))
            stack.append((kind, line, ''.join(head)))
            # The head of a constructor goes on past a member's brace initializer.
            head = head + [c] if kind == 'member-init' else []
        elif c == '}':
            if stack:
                stack.pop()
            head = []
        elif c == ';':
            head = []
        else:
            head.append(c)
    return found


def long_functions(src, limit=LIMIT):
    """[(file relative to src, name, length)] of the functions of `limit` lines or more."""
    out = []
    for root, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.join(root, name)
            with open(path, encoding='utf-8', errors='replace') as f:
                text = f.read()
            relative = os.path.relpath(path, src)
            for function, _, length in functions_in(text):
                if length >= limit:
                    out.append((relative, function, length))
    return sorted(out)


def read_allowed(path):
    """[(file, name, length)] of the allow-list; raises ValueError on a bad line."""
    allowed = []
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 3 or not parts[2].isdigit():
                raise ValueError(f'{path}:{number}: not "file name length"')
            allowed.append((parts[0], parts[1], int(parts[2])))
    return allowed


def check(src, allow_path):
    """The list of faults (empty when every long function is listed at its length or less)."""
    try:
        allowed = read_allowed(allow_path)
    except ValueError as error:
        return [str(error)]
    listed = {}
    for file, name, length in allowed:
        listed.setdefault((file, name), []).append(length)
    found = {}
    for file, name, length in long_functions(src):
        found.setdefault((file, name), []).append(length)
    faults = []
    for key in sorted(set(found) | set(listed)):
        have = sorted(found.get(key, []), reverse=True)
        may = sorted(listed.get(key, []), reverse=True)
        file, name = key
        for i, length in enumerate(have):
            if i >= len(may):
                faults.append(f'{file}: {name} is {length} lines, {LIMIT} or more and not on the list: split it into named phases')
            elif length > may[i]:
                faults.append(f'{file}: {name} grew to {length} lines (listed at {may[i]})')
            elif length < may[i]:
                faults.append(f'{file}: {name} is down to {length} lines: lower its entry from {may[i]}')
        for length in may[len(have):]:
            faults.append(f'{file}: {name} ({length} lines on the list) is now under {LIMIT} lines: remove its entry')
    return faults


def body(lines):
    return ''.join('  x += 1;\n' for _ in range(lines - 2))


PLANTED = {
    # Each function's body spans its braces' lines: the opening line, the statements, the
    # closing line.
    'a/long.cpp': (
        '// a comment with a brace {\n'
        'namespace tessera::a {\n'
        'namespace {\n'
        'constexpr int kTable[] = {\n' + body(130) + '};\n'
        'int helper(int x) {\n' + body(100) + '}\n'
        '}  // namespace\n'
        'struct Holder {\n'
        '  Holder(int v) : value_{v}, other_(v) {\n' + body(125) + '  }\n'
        '  int value_, other_;\n'
        '};\n'
        'int fine(int x) {\n' + body(99) + '}\n'
        'template <typename T>\n'
        'T Holder::grown(const T& v) const noexcept {\n'
        '  auto f = [&](int y) { return y; };\n'
        '  const char* text = "}}}";\n' + body(148) + '}\n'
        'int shrunk() {\n' + body(130) + '}\n'
        '}  // namespace tessera::a\n'),
    'a/gone.cpp': 'int short_now() {\n  return 1;\n}\n',
    'list.txt': (
        '# file name length\n'
        'a/long.cpp Holder::grown 140\n'
        'a/long.cpp shrunk 135\n'
        'a/long.cpp Holder 125\n'
        'a/gone.cpp short_now 130\n'),
}


def self_test():
    problems = []
    with tempfile.TemporaryDirectory() as root:
        for relative, text in PLANTED.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
        src = root
        got = long_functions(src)
        expected = [('a/long.cpp', 'Holder', 125), ('a/long.cpp', 'Holder::grown', 150),
                    ('a/long.cpp', 'helper', 100), ('a/long.cpp', 'shrunk', 130)]
        if got != expected:
            problems.append(f'long functions: got {got}')
        faults = check(src, os.path.join(root, 'list.txt'))
        expected_faults = [
            f'a/gone.cpp: short_now (130 lines on the list) is now under {LIMIT} lines: remove its entry',
            'a/long.cpp: Holder::grown grew to 150 lines (listed at 140)',
            f'a/long.cpp: helper is 100 lines, {LIMIT} or more and not on the list: split it into named phases',
            'a/long.cpp: shrunk is down to 130 lines: lower its entry from 135',
        ]
        if faults != expected_faults:
            problems.append('planted faults: got\n  ' + '\n  '.join(faults))
        with open(os.path.join(root, 'list.txt'), 'w', encoding='utf-8') as f:
            f.write(''.join(f'{file} {name} {length}\n' for file, name, length in expected))
        os.remove(os.path.join(root, 'a/gone.cpp'))
        if check(src, os.path.join(root, 'list.txt')):
            problems.append('an exact list was refused')
    for p in problems:
        print(p)
    return 1 if problems else 0


def main(argv):
    if argv == ['--self-test']:
        return self_test()
    if len(argv) == 2 and argv[1] == '--list':
        for file, name, length in long_functions(argv[0]):
            print(f'{file} {name} {length}')
        return 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    faults = check(argv[0], argv[1])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
