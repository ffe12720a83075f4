#!/usr/bin/env python3
"""Runs clang over every unit of a build with -fsyntax-only.

Reads <build>/compile_commands.json (written by any configure of the tree),
swaps the compiler for clang++ and checks each of the project's own units in
parallel: no code is generated, so this costs a fraction of a build. The
thread-safety analysis runs here, and a few clang-only warnings are errors, so
that the tree stays buildable by clang (the fuzz build needs it). Exits non-zero
when any unit fails and prints every failing unit's diagnostics.

usage: clang_check.py <build dir> [jobs] [path regex]
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# Warnings checked by this pass alone, as errors. -Wthread-safety checks the
# lock annotations; the rest are faults g++ does not see.
CHECKS = [
    "-Wthread-safety",
    "-Werror=thread-safety",
    "-Werror=return-stack-address",
    "-Werror=dangling-gsl",
    "-Werror=uninitialized",
    "-Werror=sometimes-uninitialized",
    "-Werror=return-type",
    # Flags the build passes for g++ that clang does not know.
    "-Wno-unknown-warning-option",
    "-ferror-limit=0",
]


def clang_command(entry, clang, build):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    # A compiler launcher (ccache) may precede the compiler.
    while args and os.path.basename(args[0]) in ("ccache", "sccache"):
        args.pop(0)
    out = [clang]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a == "-c" or a == "-Winvalid-pch":
            continue
        # The build's precompiled header sets are g++'s: clang reads every
        # unit as written, which also proves each includes what it uses.
        if a == "-include" and args[args.index(a) + 1].endswith("cmake_pch.hxx"):
            skip = True
            continue
        out.append(a)
    return out + ["-fsyntax-only"] + CHECKS


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    only = re.compile(sys.argv[3]) if len(sys.argv) > 3 else None
    clang = shutil.which("clang++")
    if not clang:
        # make deps installs clang; a machine without it must not pass the
        # check by skipping it.
        print("clang++ not found: the clang check cannot run (make deps installs clang)", file=sys.stderr)
        return 1
    source_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    units = []
    seen = set()
    for e in entries:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        # Only the project's own sources: generated code is not ours to check.
        # A unity batch in the build folder includes only the project's units.
        batch = path.startswith(build + os.sep) and os.path.basename(os.path.dirname(path)) == "unity"
        if not path.startswith(source_root + os.sep) or (path.startswith(build + os.sep) and not batch):
            continue
        if not path.endswith(".cc") or path in seen:
            continue
        if only and not only.search(path):
            continue
        seen.add(path)
        units.append((path, e["directory"], clang_command(e, clang, build)))

    def check(unit):
        path, directory, cmd = unit
        r = subprocess.run(cmd, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return path, r.returncode, r.stdout

    failed = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, rc, output in pool.map(check, units):
            if rc != 0:
                failed.append((path, output))
    for path, output in failed:
        print(f"== {os.path.relpath(path, source_root)}")
        print(output, end="")
    print(f"clang check: {len(units)} units, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
