#!/usr/bin/env python3
"""The SDK's layers include downwards only: no source of cpp/ or module/
(tests, fuzzers and their helpers aside) includes a header that only src/
has. A lower layer that needs something of src/ declares it, and src/
implements it.

    check_layers.py TREE
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SKIPPED_FOLDERS = {"tests", "fuzz", "testing"}
SOURCES = (".h", ".cpp", ".cc")


def sources(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [name for name in subfolders if name not in SKIPPED_FOLDERS]
        for name in files:
            if name.endswith(SOURCES):
                yield os.path.join(folder, name)


def module_header_paths(tree):
    """Every header of module/, by its path relative to each folder above."""
    paths = set()
    for path in sources(os.path.join(tree, "module")):
        parts = os.path.relpath(path, os.path.join(tree, "module")).split(os.sep)
        for start in range(len(parts)):
            paths.add("/".join(parts[start:]))
    return paths


def main():
    tree = sys.argv[1]
    lower = module_header_paths(tree)
    upward = []
    checked = 0
    for layer in ("cpp", "module"):
        for path in sources(os.path.join(tree, layer)):
            with open(path, encoding="utf-8", errors="replace") as source:
                headers = INCLUDE.findall(source.read())
            for header in headers:
                checked += 1
                beside = os.path.join(os.path.dirname(path), header)
                if os.path.exists(beside) or os.path.exists(os.path.join(tree, "cpp", header)):
                    continue
                if header in lower:
                    continue
                if any(os.path.exists(os.path.join(tree, top, header))
                       for top in ("src", "src/include")):
                    upward.append(f"{os.path.relpath(path, tree)} includes {header} from src/")
    if checked == 0:
        print(f"no includes found under {tree}: wrong tree?")
        return 1
    for line in upward:
        print(line)
    if upward:
        print("0 passed, 1 failed")
        return 1
    print(f"1 passed, 0 failed ({checked} includes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
