#!/usr/bin/env python3
"""Prints the last lines of each failed test's output from a ctest run.

ctest --output-on-failure prints a failure where it happens, among thousands
of lines; a reader of the run's last lines alone (a CI summary) sees only the
names. This repeats each failed test's tail at the end.

usage: failed_tails.py <build dir> [lines]"""
import os
import sys


def sections(log):
    """(name, output lines) for each test in ctest's LastTest.log."""
    name, out, inside = None, [], False
    for line in log:
        line = line.rstrip("\n")
        head = line.split(" Test: ", 1)
        if len(head) == 2 and head[0].count("/") == 1 and not inside:
            name, out = head[1].strip(), []
        elif line == "Output:" and name is not None:
            inside = True
        elif line == "<end of output>" and inside:
            inside = False
            yield name, out
            name = None
        elif inside:
            out.append(line)


def main():
    build = sys.argv[1]
    keep = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    tmp = os.path.join(build, "Testing", "Temporary")
    try:
        with open(os.path.join(tmp, "LastTestsFailed.log")) as f:
            failed = {line.strip().split(":", 1)[-1] for line in f if line.strip()}
        log = open(os.path.join(tmp, "LastTest.log"), errors="replace")
    except OSError:
        return 0
    with log:
        for name, out in sections(log):
            if name not in failed:
                continue
            out = [l for l in out if l.strip()][-keep:]
            print("==== the end of %s's output ====" % name)
            print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
