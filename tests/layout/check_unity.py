#!/usr/bin/env python3
"""Keeps the libraries' unity batches free of clashing file-local names.

Each folder of src/ is one library whose sources are compiled in batches, several sources as
one. Two sources of a folder that define the same file-local name (in an anonymous namespace,
or `static` at namespace scope) then clash: at best the batch does not build, at worst one
file's overload is called from the other file, silently. A source that declares
`using namespace` or defines a macro at file scope changes the files after it in its batch.
Such sources are compiled on their own: they are listed, one path relative to src a line, in
the list file (read by the build as well).

Usage: check_unity.py SRC_DIR LIST_FILE  check a tree; prints each fault, exit 1 on any
       check_unity.py --self-test        check planted faults in a tree made here
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layout  # noqa: E402  the one walk over the tree
import layout_script  # noqa: E402  the command line and the planted trees

IDENTIFIER = re.compile(r'[A-Za-z_]\w*')
KEYWORDS = {
    'const', 'constexpr', 'consteval', 'constinit', 'inline', 'static', 'thread_local', 'extern',
    'volatile', 'mutable', 'unsigned', 'signed', 'long', 'short', 'int', 'char', 'bool', 'void',
    'double', 'float', 'auto', 'struct', 'class', 'enum', 'union', 'typename', 'template',
    'noexcept', 'override', 'final', 'operator', 'return', 'decltype', 'using', 'namespace',
    'std', 'size_t', 'friend', 'explicit', 'virtual', 'default', 'delete', 'requires',
}


def strip(text):
    """The text with comments, string and character literals blanked (newlines kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(')' + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r'[^\n]', ' ', text[i + 2:j]))
            i = j
        elif c in '"\'':
            if c == '\'' and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                out.append(' ')
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + ' ' * (min(j, n) - i - 1) + (c if j < n else ''))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def local_names(text):
    """(file-local names, file-scope changes) of one source's text."""
    text = strip(text)
    names, changes = set(), []
    depth_kinds = []  # one of 'anon', 'ns', 'block' per open brace
    statement = ''
    lines = text.split('\n')
    body = []
    defined = []
    for line in lines:
        stripped = line.strip()
        if stripped.startswith('#'):
            m = re.match(r'#\s*(define|undef)\s+(\w+)', stripped)
            if m and m.group(1) == 'define':
                defined.append(m.group(2))
            elif m and m.group(2) in defined:
                defined.remove(m.group(2))
            body.append('')
        else:
            body.append(line)
    changes += [f'defines the macro {name} without undefining it' for name in defined]
    text = '\n'.join(body)
    i, n = 0, len(text)
    paren = 0
    while i < n:
        c = text[i]
        if c == '(':
            paren += 1
        elif c == ')':
            paren -= 1
        if paren == 0 and c in '{;}':
            scoped = all(k != 'block' for k in depth_kinds)
            st = ' '.join(statement.split())
            if c == '{':
                m = re.fullmatch(r'(inline\s+)?namespace(\s+[\w:]+)?\s*', st)
                if m:
                    depth_kinds.append('ns' if m.group(2) else 'anon')
                else:
                    if scoped:
                        declare(st, 'anon' in depth_kinds, names, changes)
                    depth_kinds.append('block')
            elif c == ';':
                if scoped:
                    declare(st, 'anon' in depth_kinds, names, changes)
            else:
                if depth_kinds:
                    depth_kinds.pop()
            statement = ''
        else:
            statement += c
        i += 1
    return names, changes


def declare(st, anonymous, names, changes):
    """Adds the name a namespace-scope statement declares when it is file-local."""
    if not st:
        return
    if re.match(r'using\s+namespace\b', st):
        changes.append(f'declares "{st}" at file scope')
        return
    if st.startswith('extern "') or st.startswith('template <>') or st.startswith('template<>'):
        return
    local = anonymous or re.match(r'(template\s*<[^;{]*?>\s*)?(\w+\s+)*static\b', st)
    if not local:
        return
    st = re.sub(r'^template\s*<.*?>\s*(?=[A-Za-z])', '', st)
    m = re.match(r'(?:(?:struct|class|union|enum(?:\s+class)?)\s+)(?:\[\[[^\]]*\]\]\s*)?(\w+)', st)
    if m:
        names.add(m.group(1))
        return
    # An alias may be declared again with the same meaning: only its meaning is compared.
    m = re.match(r'(?:using|namespace)\s+(\w+)\s*=\s*(.*)$', st)
    if m:
        names.add(m.group(1) + ' = ' + m.group(2).replace(' ', ''))
        return
    if st.startswith('using ') or st.startswith('friend '):
        return
    head = re.split(r'\s*(?:=|\[|\{)', st, maxsplit=1)[0]
    m = re.search(r'(operator\s*\S+?|~?\w+)\s*\(', head)
    if m and not re.search(r'\)\s*\(', head[:m.start()] + '('):
        name = m.group(1)
        if name.startswith('operator'):
            return  # operators are found by their arguments' types
        names.add(name)
        return
    words = [w for w in IDENTIFIER.findall(head) if w not in KEYWORDS]
    if words:
        names.add(words[-1])


def sources(src):
    """{folder: [source paths relative to src]} for every folder holding sources."""
    folders = {}
    for relative, _ in check_layout.sources(src):
        if relative.endswith('.cpp'):
            folders.setdefault(os.path.dirname(relative), []).append(relative)
    return folders


def read_list(path):
    with open(path, encoding='utf-8') as f:
        return [line.strip() for line in f if line.strip() and not line.startswith('#')]


def check(src, alone):
    """The faults of the tree `src` given the sources compiled on their own."""
    faults = []
    for entry in alone:
        if not os.path.isfile(os.path.join(src, entry)):
            faults.append(f'{entry}: listed as compiled on its own but missing')
    alone = set(alone)
    for folder, files in sorted(sources(src).items()):
        seen = {}
        for relative in files:
            if relative in alone:
                continue
            with open(os.path.join(src, relative), encoding='utf-8', errors='replace') as f:
                names, changes = local_names(f.read())
            for change in changes:
                faults.append(f'{relative}: {change}; list it to be compiled on its own')
            for entry in sorted(names):
                name = entry.split(' = ', 1)[0]
                if name not in seen:
                    seen[name] = (relative, entry)
                elif not (' = ' in entry and seen[name][1] == entry):
                    faults.append(f'{relative}: the file-local name {name} is also in {seen[name][0]}; '
                                  'list one of them to be compiled on its own')
    return faults


def self_test():
    failures = []

    def expect(what, faults, count, words=()):
        text = '\n'.join(faults)
        if len(faults) != count or any(w not in text for w in words):
            failures.append(f'{what}: expected {count} fault(s) naming {list(words)}, got {faults}')

    cases = [
        ('same helper in two sources',
         {'a/x.cpp': 'namespace {\nint helper(int v) { return v; }\n}\n',
          'a/y.cpp': 'namespace {\nint helper(long v) { return 1; }\n}\n'}, [], 1, ['helper', 'a/x.cpp']),
        ('a static function at namespace scope',
         {'a/x.cpp': 'namespace a {\nstatic int twice(int v) { return v * 2; }\n}\n',
          'a/y.cpp': 'static double twice(double v) { return v; }\n'}, [], 1, ['twice']),
        ('same constant and type',
         {'a/x.cpp': 'namespace n { namespace {\nconstexpr int kStep = 2;\nstruct Row { int v; };\n} }\n',
          'a/y.cpp': 'namespace {\nconst int kStep = 3;\nstruct Row;\n}\n'}, [], 2, ['kStep', 'Row']),
        ('an alias of another meaning',
         {'a/x.cpp': 'namespace {\nusing Map = int;\nnamespace fs = std::filesystem;\n}\n',
          'a/y.cpp': 'namespace {\nusing Map = long;\nnamespace fs = std::filesystem;\n}\n'},
         [], 1, ['Map']),
        ('an alias declared again with its meaning, or a constant against an alias',
         {'a/x.cpp': 'namespace {\nusing json = nlohmann::json;\n}\n',
          'a/y.cpp': 'namespace {\nusing json = nlohmann::json;\n}\n',
          'a/z.cpp': 'namespace {\nconst int json = 1;\n}\n'},
         [], 1, ['json', 'a/z.cpp']),
        ('a file-scope using namespace', {'a/x.cpp': 'using namespace std;\nint f() { return 0; }\n'},
         [], 1, ['using namespace std']),
        ('a file-scope macro', {'a/x.cpp': '#define STEP 2\nint f() { return STEP; }\n'}, [], 1, ['STEP']),
        ('different folders do not share a batch',
         {'a/x.cpp': 'namespace {\nint helper() { return 0; }\n}\n',
          'b/x.cpp': 'namespace {\nint helper() { return 0; }\n}\n'}, [], 0, []),
        ('a listed source is compiled on its own',
         {'a/x.cpp': 'namespace {\nint helper() { return 0; }\n}\nusing namespace std;\n',
          'a/y.cpp': 'namespace {\nint helper() { return 0; }\n}\n'}, ['a/x.cpp'], 0, []),
        ('a stale entry', {'a/x.cpp': 'int f() { return 0; }\n'}, ['a/gone.cpp'], 1, ['a/gone.cpp']),
        ('names in function bodies, comments, literals and named namespaces are not file-local',
         {'a/x.cpp': ('namespace a {\nint helper(int v) {\n  static int calls = 0;\n  int kStep = v;\n'
                      '  return calls + kStep;\n}\n}  // namespace {\n'
                      'const char* t = "namespace { int helper(); }";\n/* static int helper(); */\n'),
          'a/y.cpp': ('namespace b {\nint helper(long v) { static int calls = 1; return calls; }\n'
                      'struct Row { static int kStep; };\n}\n'
                      'void f() {\n  using namespace std;\n}\n'
                      'const char* r = R"x(namespace { int helper(); })x";\n')}, [], 0, []),
        ('names in a block comment, an escaped string, a raw string or after a digit separator are not declared',
         {'a/x.cpp': ('/* namespace {\nint helper(); } */\n'
                      'const char* s = "say \\"namespace { int helper(); }\\"";\n'
                      'const char* r = R"d(a )" namespace { int helper(); } )d";\n'
                      "const int big = 1'000'000;\n"
                      'namespace {\nint shared_name(int v) { return v; }\n}\n'),
          'a/y.cpp': 'namespace {\nint helper(long v) { return 1; }\nint shared_name(long v) { return 2; }\n}\n'},
         [], 1, ['shared_name']),
        ('a macro inside a function body is seen too, one undefined after use is not',
         {'a/x.cpp': 'namespace {\nint f() {\n#define LOCAL 1\n  return LOCAL;\n}\n}\n',
          'a/y.cpp': '#define ROW(x) x\nint g() { return ROW(1); }\n#undef ROW\n'}, [], 1, ['LOCAL']),
    ]
    for what, files, alone, count, words in cases:
        with tempfile.TemporaryDirectory() as root:
            layout_script.plant(root, files)
            expect(what, check(root, alone), count, words)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(layout_script.main(sys.argv[1:], lambda src, listing: check(src, read_list(listing)), self_test,
                                __doc__, count=2))
