#!/usr/bin/env python3
"""Holds every route registration to one named handler.

A route group parses the request, calls one function and turns its result into an answer;
that work lives in a named handler, so that a route file reads as the list of its routes.
A registration is a call of get, post, put, del or route (through "." or "->") whose first
argument is a text literal, in the route files: src/api/*.cpp and src/app/*.cpp. Its
handler (the third argument, the fourth for route) is thin when it is

- a name or a call without a lambda in it (a function, a member, a bind of one), unless
  the name is a variable given a lambda in the same file: that lambda is judged instead;
- a lambda whose body is one call, "return f(args);" or "f(args);", whose arguments hold
  no call, block or lambda: the lambda only binds state (its captures) and hands over the
  request.

Any other handler carries its work inline. The few registrations allowed to do so for now
are listed in an allow-list (file relative to src and handler name, one a line), which only
shrinks: an entry whose registration is gone or thin must be removed.

Usage: check_route_handlers.py SRC_DIR ALLOW_LIST    prints each fault, exit 1 on any
       check_route_handlers.py SRC_DIR --count       prints the registrations and the
                                                     inline ones, file:line: name each
       check_route_handlers.py --self-test           checks planted cases in a tree made here
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_names import code_only  # noqa: E402
import layout_script  # noqa: E402  the command line and the planted trees

ROUTE_FOLDERS = ('api', 'app')
REGISTRATION = re.compile(r'(?:\.|->)\s*(get|post|put|del|route)\s*\(\s*"')
HANDLER_ARGUMENT = {'get': 2, 'post': 2, 'put': 2, 'del': 2, 'route': 3}
NAME_ARGUMENT = {'get': 1, 'post': 1, 'put': 1, 'del': 1, 'route': 2}
CALLEE = r'[A-Za-z_][\w:]*(?:\s*<[^<>(){};]*>)?(?:\s*(?:\.|->)\s*[A-Za-z_]\w*)*'
ONE_CALL = re.compile(r'^(?:return\s+)?(' + CALLEE + r')\s*\(([^(){};]*)\)\s*;$')
SPECIFIERS = re.compile(r'^(?:\s*(?:mutable|constexpr|noexcept)\b)*\s*(?:->\s*[\w:<>\s&*]+?)?\s*$')
NAMED = re.compile(r'^&?\s*[A-Za-z_][\w:]*$')


def closing(code, i):
    """The index of the bracket closing the one opened at code[i]."""
    pairs = {'(': ')', '[': ']', '{': '}'}
    stack = []
    for j in range(i, len(code)):
        c = code[j]
        if c in pairs:
            stack.append(pairs[c])
        elif stack and c == stack[-1]:
            stack.pop()
            if not stack:
                return j
    return len(code) - 1


def arguments(code, start):
    """[(text, offset)] of the top-level arguments of the call whose "(" is at `start`, and
    the index of its closing parenthesis."""
    end = closing(code, start)
    out, depth, begin = [], 0, start + 1
    for j in range(start + 1, end):
        c = code[j]
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
        elif c == ',' and depth == 0:
            out.append((code[begin:j], begin))
            begin = j + 1
    out.append((code[begin:end], begin))
    return out, end


def lambda_body(text):
    """The body of the lambda `text` is (captures, parameters, specifiers, body), or None
    when `text` is not one lambda."""
    text = text.strip()
    if not text.startswith('['):
        return None
    i = closing(text, 0) + 1
    rest = text[i:].lstrip()
    i = len(text) - len(rest)
    if rest.startswith('('):
        i = closing(text, i) + 1
    brace = text.find('{', i)
    if brace < 0 or not SPECIFIERS.match(text[i:brace]):
        return None
    end = closing(text, brace)
    if text[end + 1:].strip():
        return None
    return text[brace + 1:end]


def thin_lambda(body):
    return bool(ONE_CALL.match(' '.join(body.split())))


def lambda_given_to(name, code):
    """The text of the lambda a variable `name` is given in `code`, or None."""
    m = re.search(r'\b' + re.escape(name) + r'\s*=\s*\[', code)
    if not m:
        return None
    start = m.end() - 1
    i = closing(code, start) + 1
    while i < len(code) and code[i] != '{':
        if code[i] == '(':
            i = closing(code, i)
        i += 1
    return code[start:closing(code, i) + 1] if i < len(code) else None


def lambda_kind(body):
    """'thin' for a body that is one call of plain arguments, 'statement' for one statement
    that is not, 'body' for more than one statement or a block."""
    if thin_lambda(body):
        return 'thin'
    flat = ' '.join(body.split())
    return 'statement' if '{' not in flat and flat.count(';') <= 1 else 'body'


def handler_kind(handler, code):
    """'thin', 'statement' or 'body' (see lambda_kind) for the handler argument `handler`."""
    handler = handler.strip()
    body = lambda_body(handler)
    if body is not None:
        return lambda_kind(body)
    if NAMED.match(handler):
        given = lambda_given_to(handler.lstrip('&').strip(), code)
        if given is not None:
            inner = lambda_body(given)
            return 'body' if inner is None else lambda_kind(inner)
        return 'thin'
    return 'thin' if '{' not in handler and '[' not in handler else 'body'


def registrations_in(text):
    """[(line, handler name, kind)] of the registrations in a C++ text (kind: handler_kind)."""
    code = code_only(text)
    found = []
    for m in REGISTRATION.finditer(text):
        # The arguments are read in the code with comments and literals blanked: a
        # registration written in a comment or a text has none and is passed over.
        args, _ = arguments(code, text.rfind('(', m.start(), m.end()))
        method = m.group(1)
        if len(args) <= HANDLER_ARGUMENT[method]:
            continue
        name_text, name_at = args[NAME_ARGUMENT[method]]
        literal = re.search(r'"([^"]*)"', text[name_at:name_at + len(name_text)])
        name = literal.group(1) if literal else name_text.strip()
        line = text.count('\n', 0, m.start()) + 1
        found.append((line, name, handler_kind(args[HANDLER_ARGUMENT[method]][0], code)))
    return found


def route_files(src):
    for folder in ROUTE_FOLDERS:
        directory = os.path.join(src, folder)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if name.endswith('.cpp'):
                yield f'{folder}/{name}', os.path.join(directory, name)


def registrations(src):
    """[(file relative to src, line, handler name, thin)] of every registration."""
    return [(file, line, name, kind == 'thin') for file, line, name, kind in kinds(src)]


def kinds(src):
    """[(file relative to src, line, handler name, kind)] of every registration."""
    out = []
    for relative, path in route_files(src):
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read()
        out.extend((relative, line, name, kind) for line, name, kind in registrations_in(text))
    return out


def read_allowed(path):
    """{(file, handler name)} of the allow-list; raises ValueError on a bad line."""
    allowed = set()
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2:
                raise ValueError(f'{path}:{number}: not "file handler"')
            allowed.add((parts[0], parts[1]))
    return allowed


def check(src, allow_path):
    """The list of faults (empty when every inline handler is on the list and every entry
    names one)."""
    try:
        allowed = read_allowed(allow_path)
    except ValueError as error:
        return [str(error)]
    faults, inline = [], set()
    for file, line, name, thin in registrations(src):
        if thin:
            continue
        inline.add((file, name))
        if (file, name) not in allowed:
            faults.append(f'{file}:{line}: the route "{name}" does its work inline: give it a named handler')
    for file, name in sorted(allowed - inline):
        faults.append(f'{file}: "{name}" is listed but no longer inline: remove its entry')
    return faults


PLANTED = {
    'api/a_api.cpp': (
        '// group.get("/commented", "commented", [](Request&) { int x = 1; return x; });\n'
        'namespace {\n'
        'Response named(Request& req) { return Response::json(req.path); }\n'
        '}  // namespace\n'
        'RouteGroup routes(std::shared_ptr<State> shared) {\n'
        '  RouteGroup group("a", "/api/a");\n'
        '  group.get("/named", "named", named);\n'
        '  group.get("/member", "member", &Routes::member);\n'
        '  group.get("/bound", "bound", [m = shared](Request& req) { return handle(*m, req); });\n'
        '  group.post("/mutable", "mutable", [m = shared](Request& req) mutable -> Response {\n'
        '    return handle_post(m, req);\n'
        '  }, kLimit);\n'
        '  group.get("/literal", "literal", [](Request&) { return Response::text("{x}", "a/b"); });\n'
        '  group.put("/two", "two", [m = shared](Request& req) {\n'
        '    const auto body = req.json();\n'
        '    return handle(*m, body);\n'
        '  });\n'
        '  group.del("/nested", "nested", [m = shared](Request& req) { return answer(m->work(req)); });\n'
        '  group.get("/block", "block", [m = shared](Request& req) { if (m) { return handle(*m, req); } });\n'
        '  auto held = [m = shared](Request&) { m->count += 1; return answer(*m); };\n'
        '  group.get("/held", "held", held);\n'
        '  group.get("/allowed", "allowed", [m = shared](Request& req) { m->seen(); return handle(*m, req); });\n'
        '  auto text = std::string(".get(\\"x\\", \\"y\\", [] { return 1; })");\n'
        '  return group;\n'
        '}\n'),
    'app/b_routes.cpp': (
        'void register_b(Application& app, State& state) {\n'
        '  app.route("/b", {"GET", "POST"}, "b_thin", [&state](Request& req) { return b(state, req); });\n'
        '  app.route("/c", {"GET"}, "b_inline", [&state](Request& req) {\n'
        '    state.hits += 1;\n'
        '    return b(state, req);\n'
        '  }, kLimit, BodyMode::kStream);\n'
        '  app_->route("/d", {"GET"}, "d_arrow", [this](Request& req) { return home(req); });\n'
        '}\n'),
    'other/c.cpp': 'void f(Group& g) { g.get("/x", "x", [](Request&) { int y = 0; return y; }); }\n',
    'list.txt': (
        '# file handler\n'
        'api/a_api.cpp allowed\n'
        'api/a_api.cpp named\n'
        'api/gone.cpp gone\n'),
}


def self_test():
    problems = []
    with tempfile.TemporaryDirectory() as root:
        layout_script.plant(root, PLANTED)
        got = [(file, name, thin) for file, _, name, thin in registrations(root)]
        expected = [
            ('api/a_api.cpp', 'named', True), ('api/a_api.cpp', 'member', True),
            ('api/a_api.cpp', 'bound', True), ('api/a_api.cpp', 'mutable', True),
            ('api/a_api.cpp', 'literal', True), ('api/a_api.cpp', 'two', False),
            ('api/a_api.cpp', 'nested', False), ('api/a_api.cpp', 'block', False),
            ('api/a_api.cpp', 'held', False), ('api/a_api.cpp', 'allowed', False),
            ('app/b_routes.cpp', 'b_thin', True), ('app/b_routes.cpp', 'b_inline', False),
            ('app/b_routes.cpp', 'd_arrow', True),
        ]
        if got != expected:
            problems.append(f'registrations: got {got}')
        counted = {name: kind for file, _, name, kind in kinds(root) if kind != 'thin'}
        if counted != {'two': 'body', 'nested': 'statement', 'block': 'body', 'held': 'body', 'allowed': 'body',
                       'b_inline': 'body'}:
            problems.append(f'kinds of the inline handlers: got {counted}')
        faults = check(root, os.path.join(root, 'list.txt'))
        expected_faults = [
            'api/a_api.cpp:14: the route "two" does its work inline: give it a named handler',
            'api/a_api.cpp:18: the route "nested" does its work inline: give it a named handler',
            'api/a_api.cpp:19: the route "block" does its work inline: give it a named handler',
            'api/a_api.cpp:21: the route "held" does its work inline: give it a named handler',
            'app/b_routes.cpp:3: the route "b_inline" does its work inline: give it a named handler',
            'api/a_api.cpp: "named" is listed but no longer inline: remove its entry',
            'api/gone.cpp: "gone" is listed but no longer inline: remove its entry',
        ]
        if faults != expected_faults:
            problems.append('planted faults: got\n  ' + '\n  '.join(faults))
        with open(os.path.join(root, 'list.txt'), 'w', encoding='utf-8') as f:
            f.write(''.join(f'{file} {name}\n' for file, name, thin in expected if not thin))
        if check(root, os.path.join(root, 'list.txt')):
            problems.append('an exact list was refused')
        with open(os.path.join(root, 'list.txt'), 'w', encoding='utf-8') as f:
            f.write('api/a_api.cpp two extra\n')
        if check(root, os.path.join(root, 'list.txt')) != [f'{os.path.join(root, "list.txt")}:1: not "file handler"']:
            problems.append('a malformed list line was taken')
    for p in problems:
        print(p)
    return 1 if problems else 0


def count(src):
    """Prints the registrations that carry their work inline, and how many there are."""
    found = kinds(src)
    inline = [(file, line, name, kind) for file, line, name, kind in found if kind != 'thin']
    for file, line, name, kind in inline:
        print(f'{file}:{line}: {name}')
    several = sum(1 for *_, kind in inline if kind == 'body')
    print(f'{len(inline)} of {len(found)} registrations carry their work inline '
          f'({several} of them in more than one statement)')
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == '--count':
        return count(argv[0])
    return layout_script.main(argv, check, self_test, __doc__, count=2)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
