#!/usr/bin/env python3
"""Fails on a std::filesystem::path made from narrow text outside the platform layer.

On Windows such a path reads its text in the ANSI code page, so every
character outside it (a user name like "Zoë" in AppData) names another file.
Text becomes a path only through PathFromText (internal/platform/path.h).

The compiler's own view finds the implicit conversions too: clang-query runs
over the sources of a build's compile_commands.json and reports every path
constructor (also the implicit one of an argument, a return or an operator)
and every path member call (/=, +=, append, assign, compare) that is given a
std::string, std::string_view, char pointer, char array or char iterator.
String literals and constexpr constants (ASCII names such as "active.json")
are allowed.

Usage: check_narrow_paths.py BUILD_DIR [SOURCE_DIR]
"""

import json
import re
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# What the Windows build makes: the program, its libraries, the game library
# and the sample game. The platform layer, where the one conversion lives, the
# tests and the release tool (a Linux program) are not checked.
CHECKED = ("cmd/", "internal/", "game/", "tools/sample_game.cc")
EXEMPT = ("internal/platform/",)

NARROW = ('anyOf(asString("char"), asString("const char"))')
QUERY = f"""
set output diag
let narrowText expr(anyOf(
  hasType(qualType(hasCanonicalType(recordType(hasDeclaration(classTemplateSpecializationDecl(
    hasAnyName("::std::basic_string", "::std::basic_string_view"),
    hasTemplateArgument(0, refersToType(asString("char"))))))))),
  hasType(qualType(hasCanonicalType(recordType(hasDeclaration(classTemplateSpecializationDecl(
    hasName("::__gnu_cxx::__normal_iterator"),
    hasTemplateArgument(0, refersToType(pointerType(pointee({NARROW})))))))))),
  hasType(qualType(hasCanonicalType(pointerType(pointee({NARROW}))))),
  hasType(qualType(hasCanonicalType(arrayType(hasElementType({NARROW})))))),
  unless(ignoringParenImpCasts(stringLiteral())),
  unless(ignoringParenImpCasts(declRefExpr(to(varDecl(isConstexpr()))))))
let pathClass hasName("::std::filesystem::path")
match cxxConstructExpr(unless(isExpansionInSystemHeader()),
  hasDeclaration(cxxConstructorDecl(ofClass(pathClass))), hasAnyArgument(narrowText))
match callExpr(unless(isExpansionInSystemHeader()),
  callee(cxxMethodDecl(ofClass(pathClass))), hasAnyArgument(narrowText))
"""
# clang-query reads one command per line: each command above starts at the
# beginning of a line, its continuation lines are indented.
QUERY = re.sub(r"\n\s+", " ", QUERY.strip())

# The GCC command lines as clang 16 understands them (see CMakeLists.txt for
# the concepts macro that libstdc++ 12 needs to offer std::expected).
EXTRA = ["-std=c++2b", "-Wno-unknown-warning-option", "-U__cpp_concepts", "-D__cpp_concepts=202002L"]


def main() -> int:
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    source = os.path.abspath(sys.argv[2] if len(sys.argv) == 3 else os.path.join(os.path.dirname(__file__), ".."))
    tool = shutil.which("clang-query-16")
    if tool is None:
        print("clang-query-16 is missing: run scripts/setup.sh", file=sys.stderr)
        return 2
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)

    def relative(path: str) -> str:
        return os.path.relpath(os.path.abspath(path), source)

    files = sorted({e["file"] for e in commands
                    if e["file"].endswith(".cc") and relative(e["file"]).startswith(CHECKED)
                    and not relative(e["file"]).startswith(EXEMPT)})
    if not files:
        print(f"no checked sources in {build}/compile_commands.json", file=sys.stderr)
        return 2
    query = os.path.join(build, "narrow_paths.query")
    with open(query, "w", encoding="utf-8") as f:
        f.write(QUERY + "\n")

    def run(chunk):
        args = [tool, "-p", build, "-f", query] + [f"--extra-arg={a}" for a in EXTRA] + chunk
        return subprocess.run(args, capture_output=True, text=True, check=False)

    jobs = max(1, min(len(files), os.cpu_count() or 1))
    chunks = [files[i::jobs] for i in range(jobs)]
    with ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(run, chunks))

    findings = set()
    for result in results:
        # A source that does not parse would hide its conversions.
        if result.returncode != 0 or " error: " in result.stderr:
            print(result.stdout + result.stderr, file=sys.stderr)
            print("clang-query failed", file=sys.stderr)
            return 2
        for line in result.stdout.splitlines():
            if not line.endswith('note: "root" binds here'):
                continue
            where = line.split(": note:")[0]
            path = where.rsplit(":", 2)[0]
            name = relative(path)
            if name.startswith("..") or name.startswith(EXEMPT):
                continue
            findings.add((name, where))

    for name, where in sorted(findings):
        file, row = where.rsplit(":", 2)[:2]
        with open(file, encoding="utf-8") as f:
            text = f.read().splitlines()[int(row) - 1].strip()
        print(f"{name}:{where.rsplit(':', 2)[1]}: path made from narrow text: {text}")
    if findings:
        print(f"{len(findings)} path(s) made from narrow text; convert with platform::PathFromText", file=sys.stderr)
        return 1
    print(f"{len(files)} sources checked: no path made from narrow text")
    return 0


if __name__ == "__main__":
    sys.exit(main())
