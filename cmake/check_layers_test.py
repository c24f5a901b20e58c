#!/usr/bin/env python3
"""Plants includes that break the layer table into a temporary copy of the tree and expects
cmake/check_layers.py to fail naming the file and line (and to pass on the untouched copy)."""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCRIPT = os.path.join(HERE, "check_layers.py")
TABLE = os.path.join(HERE, "layers.txt")

# (file to plant into, line to append, what the report must say)
CASES = [
    ("platform/text/utf8.h", '#include "src/client/cli.h"', "platform/text may not include src/client"),
    ("platform/rt/runtime.cpp", '#include "platform/p2p/endpoint.h"', "platform/rt may not include platform/p2p"),
    ("src/core/room.cpp", '#include "src/net/endpoint_addr.h"', "src/core may not include src/net"),
    ("platform/newlayer/thing.cpp", '#include "platform/base/bytes.h"', "platform/newlayer has no line in the layer table"),
]


def copy_tree(dst):
    for top in ("platform", "src", "tools"):
        shutil.copytree(os.path.join(ROOT, top), os.path.join(dst, top),
                        ignore=shutil.ignore_patterns("*.txt", "*.py", "*.cmake"))


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, "--root", root, "--table", TABLE],
                       capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def main():
    failures = 0
    with tempfile.TemporaryDirectory(prefix="kelu-layering-") as tmp:
        clean = os.path.join(tmp, "clean")
        copy_tree(clean)
        rc, out = run(clean)
        if rc != 0:
            print(f"FAIL: the untouched copy does not pass:\n{out}")
            failures += 1
        for i, (rel, line, expected) in enumerate(CASES):
            root = os.path.join(tmp, f"case{i}")
            copy_tree(root)
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            lines = open(path, encoding="utf-8").read().splitlines() if os.path.exists(path) else []
            lines.append(line)
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
            rc, out = run(root)
            where = f"{rel}:{len(lines)}:" if "no line" not in expected else f"{rel}:"
            if rc != 1 or where not in out or expected not in out:
                print(f"FAIL: {line} in {rel}: exit {rc}, expected 1 and '{where} … {expected}':\n{out}")
                failures += 1
            else:
                print(f"ok: {out.splitlines()[0]}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
