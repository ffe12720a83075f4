#!/usr/bin/env python3
"""Compiles a precompiled header set and writes its checksum beside it.

usage: pch_sum.py SOURCE_DIR COMMAND...

A precompiled header records the absolute paths of the headers it was made
from, so its bytes differ between two checkouts of the same tree and the
compile cache would hash every unit that loads it apart. With ccache's
pch_external_checksum the cache hashes FILE.pch.sum (or .gch.sum) instead:
here, the contents of every file the set read (from the compiler's
dependency file) and the command with the checkout's paths taken out.
"""
import hashlib
import os
import subprocess
import sys


def deps_of(depfile):
    with open(depfile, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read().replace("\\\n", " ")
    _, _, rest = text.partition(": ")
    names, cur, i = [], "", 0
    while i < len(rest):
        c = rest[i]
        if c == "\\" and i + 1 < len(rest) and rest[i + 1] == " ":
            cur += " "
            i += 2
            continue
        if c.isspace():
            if cur:
                names.append(cur)
            cur = ""
        else:
            cur += c
        i += 1
    if cur:
        names.append(cur)
    return names


def main():
    source, cmd = sys.argv[1], sys.argv[2:]
    status = subprocess.call(cmd)
    if status != 0:
        return status
    out = cmd[cmd.index("-o") + 1] if "-o" in cmd else ""
    if not out.endswith((".pch", ".gch")) or "-MF" not in cmd:
        return 0
    build = os.getcwd()
    digest = hashlib.sha256()
    for arg in cmd:
        digest.update(arg.replace(source, "<src>").replace(build, "<build>").encode() + b"\0")
    for name in sorted(set(deps_of(cmd[cmd.index("-MF") + 1]))):
        path = os.path.join(build, name)
        if os.path.abspath(path) == os.path.abspath(os.path.join(build, out)):
            continue
        digest.update(name.replace(source, "<src>").replace(build, "<build>").encode() + b"\0")
        with open(path, "rb") as f:
            digest.update(hashlib.sha256(f.read()).digest())
    tmp = os.path.join(build, out + ".sum.tmp")
    with open(tmp, "w") as f:
        f.write(digest.hexdigest() + "\n")
    os.replace(tmp, os.path.join(build, out + ".sum"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
