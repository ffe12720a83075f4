#!/usr/bin/env python3
"""Reports where a build's time went, from ninja's log of the last build.

Prints the compile and link time per folder (summed over the units, so it is
close to the CPU time each folder costs) and the slowest units. Each output is
counted once, at its latest build: run it after a clean build for the whole
tree's cost, or after an incremental one for what that rebuild cost.

Usage: build_report.py [BUILD_DIR] [--top N] [--depth D]
"""
import argparse
import collections
import os
import sys


def read_log(path):
    """Latest entry per output: {output: seconds}."""
    entries = {}
    with open(path) as f:
        header = f.readline()
        if not header.startswith("# ninja log v"):
            sys.exit(f"{path}: not a ninja log")
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 4:
                continue
            start, end, _mtime, output = parts[:4]
            entries[output] = (int(end) - int(start)) / 1000.0
    return entries


def folder_of(output, depth):
    """The source folder of an object (base/http/CMakeFiles/x.dir/y.cc.o -> base/http)."""
    head = output.split("/CMakeFiles/")[0] if "/CMakeFiles/" in output else os.path.dirname(output)
    if not head or head.startswith("CMakeFiles"):
        head = "(top)"
    return "/".join(head.split("/")[:depth])


def kind_of(output):
    if output.endswith((".o", ".gch", ".pch")):
        return "test" if "_test.dir/" in output or "_replay.dir/" in output else "library"
    if output.endswith((".a", ".so")) or "/" not in output or os.path.basename(output).find(".") < 0:
        return "link"
    return "other"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("--top", type=int, default=10)
    ap.add_argument("--depth", type=int, default=2)
    args = ap.parse_args()
    entries = read_log(os.path.join(args.build_dir, ".ninja_log"))
    total = sum(entries.values())
    if total == 0:
        sys.exit("nothing was built")

    by_kind = collections.Counter()
    by_folder = collections.Counter()
    for out, secs in entries.items():
        by_kind[kind_of(out)] += secs
        by_folder[folder_of(out, args.depth)] += secs

    print(f"build steps: {len(entries)}, summed time {total / 60:.1f} min")
    for kind, secs in by_kind.most_common():
        print(f"  {kind:8} {secs / 60:7.1f} min  {100 * secs / total:5.1f} %")
    print("\nper folder:")
    for folder, secs in by_folder.most_common():
        if secs / total < 0.005:
            break
        print(f"  {secs / 60:7.1f} min  {100 * secs / total:5.1f} %  {folder}")
    print(f"\nslowest {args.top} steps:")
    for out, secs in sorted(entries.items(), key=lambda e: -e[1])[: args.top]:
        print(f"  {secs:6.1f} s  {out}")


if __name__ == "__main__":
    main()
