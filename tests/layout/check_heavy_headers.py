#!/usr/bin/env python3
"""Keeps heavy third-party headers out of the headers under src/.

A header that includes nlohmann/json.hpp, Eigen, TagLib, spdlog, fmt, msgpack, httplib or
Boost makes every source that includes it, near or far, compile that library again. Such an
include belongs in the sources, in a folder's *_internal.hpp (reached by that folder only),
or in a header listed below with the reason it cannot do without; a header that only names
JSON in declarations includes <nlohmann/json_fwd.hpp>.

Usage: check_heavy_headers.py SRC_DIR     check a tree; prints each fault, exit 1 on any
       check_heavy_headers.py --self-test check planted faults in a tree made here
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layout  # noqa: E402  the one walk over the tree
import layout_script  # noqa: E402  the command line and the planted trees

INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]([^>"]+)[>"]')

# Heavy library -> pattern of its include paths.
HEAVY = {
    'nlohmann/json': re.compile(r'^nlohmann/json\.hpp$'),
    'Eigen': re.compile(r'^Eigen/'),
    'TagLib': re.compile(r'^taglib/'),
    'spdlog': re.compile(r'^spdlog/'),
    'fmt': re.compile(r'^fmt/'),
    'msgpack': re.compile(r'^msgpack'),
    'httplib': re.compile(r'^httplib\.h$'),
    'Boost': re.compile(r'^boost/'),
}

# Public headers allowed one heavy library, with why (paths relative to src).
ALLOWED = {
    ('nlohmann/json', 'tessera/rbwrite/rbbatch.hpp'): 'a plan\'s Outcome holds its report by value',
    ('nlohmann/json', 'tessera/recettes/recettes.hpp'): 'a recipe holds its parameters and preview body',
    ('nlohmann/json', 'tessera/analysis/energy_mik.hpp'): 'a loaded Model holds its decoded file',
    ('nlohmann/json', 'tessera/core/jobs.hpp'): 'a job event holds its JSON record',
    ('nlohmann/json', 'tessera/insights/advisor.hpp'): 'an advice card holds its action for the page by value',
    ('nlohmann/json', 'desktop/bridge.hpp'): 'a bridge outcome and parameter default hold JSON values',
    ('nlohmann/json', 'services/filing_suggestions.hpp'): 'a row\'s facts hold its proposals as the corrections reshape them',
    ('nlohmann/json', 'services/tag_cleaner.hpp'): 'an advice holds a copy of its filing opinion by value',
    ('nlohmann/json', 'services/intake.hpp'): 'the overview holds the ledger\'s entries and an added batch its report by value',
    ('Eigen', 'tessera/sound/anlz.hpp'): 'embeddings are Eigen matrices',
    ('Eigen', 'tessera/analysis/keydetect.hpp'): 'pitch frames are an Eigen matrix',
    ('Eigen', 'tessera/analysis/energy_mik.hpp'): 'audio, features and kernel models are Eigen values',
    ('spdlog', 'base/logging.hpp'): 'its loggers and sinks are spdlog\'s',
}


def headers(src):
    for relative, path in check_layout.sources(src):
        if relative.endswith(('.hpp', '.h')):
            yield relative, path


def check(src, allowed=None):
    """The list of faults found under `src` (empty when every heavy include is allowed)."""
    allowed = ALLOWED if allowed is None else allowed
    faults = []
    for relative, path in sorted(headers(src)):
        if relative.endswith('_internal.hpp'):
            continue
        with open(path, encoding='utf-8', errors='replace') as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line.split('//', 1)[0])
                if not m:
                    continue
                for library, pattern in HEAVY.items():
                    if pattern.search(m.group(1)) and (library, relative) not in allowed:
                        faults.append(f'{relative}:{number}: includes {m.group(1)} ({library}); '
                                      'keep it in the sources or an internal header')
    return faults


def self_test():
    """0 when each planted fault is reported and nothing else is."""
    with tempfile.TemporaryDirectory() as src:
        layout_script.plant(src, {
            'a/public.hpp': '#include <nlohmann/json.hpp>\n',  # fault
            'a/eigen.hpp': '#  include <Eigen/Core>\n',  # fault
            'a/quoted.hpp': '#include "taglib/tag.h"\n',  # fault
            'a/forward.hpp': '#include <nlohmann/json_fwd.hpp>\n',
            'a/a_internal.hpp': '#include <nlohmann/json.hpp>\n#include <taglib/tag.h>\n',
            'a/source.cpp': '#include <nlohmann/json.hpp>\n',
            'a/allowed.hpp': '#include <nlohmann/json.hpp>\n',
            'a/commented.hpp': '// #include <fmt/format.h>\n',
        })
        faults = check(src, {('nlohmann/json', 'a/allowed.hpp'): 'planted'})
    expected = ['a/eigen.hpp:1', 'a/public.hpp:1', 'a/quoted.hpp:1']
    found = [f.split(': ', 1)[0] for f in faults]
    if found != expected:
        print('self-test: expected faults at', expected, 'got', faults)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(layout_script.main(sys.argv[1:], check, self_test, __doc__))
