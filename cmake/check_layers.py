#!/usr/bin/env python3
"""Checks that every `#include "…"` under platform/, src/ and tools/ follows the layer table.

    python3 cmake/check_layers.py [--root DIR] [--table FILE]

The table (cmake/layers.txt) names, for each folder, the folders its files may include. A file
belongs to the longest folder of the table that starts its path; a folder may always include its own
files. Prints one line per violation as `file:line: …` and exits 1 when there is any; exits 2 when the
table itself is wrong (an unknown folder name, a cycle).
"""

import argparse
import fnmatch
import os
import re
import sys

SCANNED = ("platform", "src", "tools")
SOURCE_SUFFIXES = (".h", ".hpp", ".inl", ".ipp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class TableError(Exception):
    pass


def read_table(path):
    """Returns {folder: [allowed folder or pattern, …]} in file order."""
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            folder, sep, rest = line.partition(":")
            folder = folder.strip().rstrip("/")
            if not sep or not folder or " " in folder:
                raise TableError(f"{path}:{number}: expected `folder: allowed folders …`")
            if folder in table:
                raise TableError(f"{path}:{number}: {folder} has a line already")
            table[folder] = rest.split()
    for folder, allowed in table.items():
        for name in allowed:
            if not any(fnmatch.fnmatchcase(k, name) for k in table):
                raise TableError(f"{path}: {folder} may include {name}, which is no folder of the table")
    check_acyclic(table, path)
    return table


def expand(table, folder):
    out = set()
    for name in table[folder]:
        out.update(k for k in table if k != folder and fnmatch.fnmatchcase(k, name))
    return out


def check_acyclic(table, path):
    state = {}  # folder -> 1 while visiting, 2 when done

    def visit(folder, trail):
        if state.get(folder) == 2:
            return
        if state.get(folder) == 1:
            cycle = trail[trail.index(folder):] + [folder]
            raise TableError(f"{path}: the table has a cycle: {' -> '.join(cycle)}")
        state[folder] = 1
        for dep in sorted(expand(table, folder)):
            visit(dep, trail + [folder])
        state[folder] = 2

    for folder in table:
        visit(folder, [])


def folder_of(table, rel_path):
    best = None
    for folder in table:
        if rel_path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def allowed(table, own, target):
    return target == own or any(fnmatch.fnmatchcase(target, name) for name in table[own])


def resolve(root, rel_file, included):
    """The root-relative path an include names: next to the file when it exists there, else from the root."""
    beside = os.path.normpath(os.path.join(os.path.dirname(rel_file), included))
    if not beside.startswith("..") and os.path.exists(os.path.join(root, beside)):
        return beside
    return os.path.normpath(included)


def source_files(root):
    for top in SCANNED:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def check(root, table):
    problems = []
    unlisted = set()
    files = 0
    for rel in source_files(root):
        files += 1
        own = folder_of(table, rel)
        if own is None:
            folder = os.path.dirname(rel)
            if folder not in unlisted:
                unlisted.add(folder)
                problems.append(f"{rel}:1: {folder} has no line in the layer table")
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target_path = resolve(root, rel, m.group(1))
                target = folder_of(table, target_path)
                if target is None:
                    problems.append(f'{rel}:{number}: includes "{m.group(1)}", which is in no folder of the layer table')
                elif not allowed(table, own, target):
                    may = " ".join(table[own]) or "nothing"
                    problems.append(f'{rel}:{number}: includes "{m.group(1)}": {own} may not include {target} '
                                    f"(it may include: {may})")
    return files, problems


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(here), help="source tree to check")
    parser.add_argument("--table", default=os.path.join(here, "layers.txt"), help="the layer table")
    args = parser.parse_args(argv)
    try:
        table = read_table(args.table)
    except TableError as e:
        print(e, file=sys.stderr)
        return 2
    files, problems = check(args.root, table)
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} include(s) outside the table {args.table}", file=sys.stderr)
        return 1
    print(f"layering: {files} files follow {os.path.relpath(args.table, args.root)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
