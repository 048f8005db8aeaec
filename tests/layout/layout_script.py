"""What the layout scripts share: their command line, and the planting of the trees their
self-tests check.

Imported by the scripts beside it (each puts its own folder on sys.path first).
"""
import os


def plant(root, files):
    """Writes each text of `files` ({path relative to root: text}) under `root`, with its folders."""
    for relative, text in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)


def main(words, check, self_test, usage, count=1):
    """A layout script's exit status for its command-line `words` (without the script's name).

    `--self-test` runs self_test(). Otherwise `count` words are handed to check(*words), or
    one or more words as one list when `count` is None; each fault it returns is printed on a
    line: 1 on any fault, 0 on none, 2 (with `usage` printed) when the words are off.
    """
    if words == ['--self-test']:
        return self_test()
    if (not words) if count is None else len(words) != count:
        print(usage)
        return 2
    faults = check(words) if count is None else check(*words)
    for fault in faults:
        print(fault)
    return 1 if faults else 0
