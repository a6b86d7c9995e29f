#!/usr/bin/env python3
"""Fails on an include of a folder that the including folder does not declare.

Every folder of the product (each internal/ library, game, cmd/updater, the
tools) declares in CMakeLists.txt the folders whose headers its files may
include; for an internal/ library those are also the libraries it links.
The build writes the declarations to RULES, one folder a line:

    internal/store: internal/base internal/platform internal/releases

and runs this check before it compiles any library. CMake alone stops no
header include, and an include that climbs a floor (the store reaching into
the flows, the game library into the store) would otherwise compile.

Every C/C++ file below a declared folder is read; each `#include "a/b/c.h"`
that names a file of the tree must name one in the file's own folder or in
a folder it declares. A file that belongs to no declared folder fails too,
so a new folder cannot slip past the check. Tests are not checked.

Usage: check_includes.py RULES SOURCE_DIR
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".h", ".hpp", ".inc")
# The top folders whose files the product's folders live in.
PRODUCT = ("internal", "game", "cmd", "tools")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def read_rules(path):
    rules = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            folder, _, allowed = line.partition(":")
            rules[folder.strip()] = set(allowed.split())
    return rules


def owner(path, folders):
    """The declared folder that holds `path` most closely, or None."""
    best = None
    for folder in folders:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    rules = read_rules(sys.argv[1])
    source = os.path.abspath(sys.argv[2])
    folders = sorted(rules)
    problems = []
    checked = 0
    for top in PRODUCT:
        for directory, _, names in os.walk(os.path.join(source, top)):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(directory, name), source).replace(os.sep, "/")
                home = owner(path, folders)
                if home is None:
                    problems.append(f"{path}: in no folder that CMakeLists.txt declares")
                    continue
                checked += 1
                with open(os.path.join(source, path), encoding="utf-8") as f:
                    text = f.read()
                for number, line in enumerate(text.splitlines(), 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    included = match.group(1)
                    # Includes that name no file of the tree (system and
                    # third-party headers) are not ours to judge.
                    if not os.path.isfile(os.path.join(source, included)):
                        continue
                    target = owner(included, folders) or os.path.dirname(included)
                    if target != home and target not in rules[home]:
                        problems.append(f"{path}:{number}: includes {included}, but {home} does not declare {target}")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) outside the declared folders: declare the folder in CMakeLists.txt "
              "(its library then links it) or move the code", file=sys.stderr)
        return 1
    print(f"{checked} files checked: every include is of a declared folder")
    return 0


if __name__ == "__main__":
    sys.exit(main())
