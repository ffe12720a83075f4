#!/usr/bin/env python3
"""Checks every #include of the tree against the layer table
(scripts/house/layers.ini). A break not listed in layer_breaks.txt fails;
so does a listed one that is gone (take its line out).

usage: check_layers.py ROOT [--list]   (--list prints today's breaks)"""
import configparser
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from house import NoBase, is_test, ratchet, sources  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def load_layers(path):
    cfg = configparser.ConfigParser()
    cfg.read(path)
    folders, may, never = {}, {}, {}
    for layer in cfg.sections():
        for f in cfg[layer].get("folders", "").split():
            if f in folders:
                raise SystemExit("%s: folder %s placed twice" % (path, f))
            folders[f] = layer
        may[layer] = set(cfg[layer].get("may", "").split())
        never[layer] = cfg[layer].get("never", "").split()
    for layer, allowed in may.items():
        unknown = allowed - set(may) - {"*"}
        if unknown:
            raise SystemExit("%s: layer %s may include unknown layers %s" % (path, layer, sorted(unknown)))
    return folders, may, never


def layer_of(path, folders):
    best = None
    for f in folders:
        if path == f or path.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return (folders[best], best) if best else (None, None)


def breaks(root, folders, may, never):
    found, unplaced = [], set()
    for src in sources(root):
        if is_test(src):
            continue
        layer, _ = layer_of(src, folders)
        if layer is None:
            unplaced.add(os.path.dirname(src))
            continue
        with open(os.path.join(root, src), errors="replace") as fh:
            for line in fh:
                m = INCLUDE.match(line)
                if not m or not os.path.exists(os.path.join(root, m.group(1))):
                    continue
                target = m.group(1)
                tlayer, _ = layer_of(target, folders)
                if tlayer is None or tlayer == layer:
                    if tlayer is None and not is_test(target):
                        unplaced.add(os.path.dirname(target))
                    continue
                ok = "*" in may[layer] or tlayer in may[layer]
                if any(target == n or target.startswith(n + "/") for n in never[layer]):
                    ok = False
                if not ok:
                    found.append("%s -> %s" % (src, target))
    return sorted(set(found)), sorted(unplaced)


def parse_break(line):
    line = " ".join(line.split("#", 1)[0].split())
    return (line, 1) if line else None


def read_allowed(path):
    allowed = set()
    if os.path.exists(path):
        with open(path) as fh:
            for line in fh:
                line = line.split("#", 1)[0].strip()
                if line:
                    allowed.add(" ".join(line.split()))
    return allowed


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    folders, may, never = load_layers(os.path.join(HERE, "layers.ini"))
    found, unplaced = breaks(root, folders, may, never)
    if "--list" in sys.argv:
        print("\n".join(found))
        return 0
    failed = False
    if unplaced:
        failed = True
        print("folders the layer table does not place (give them a row in scripts/house/layers.ini):")
        for d in unplaced:
            print("  " + d)
    allowed = read_allowed(os.path.join(HERE, "layer_breaks.txt"))
    new = [b for b in found if b not in allowed]
    gone = sorted(allowed - set(found))
    if new:
        failed = True
        print("includes that break the layer table (docs/ARCHITECTURE.md, \"Layers\"):")
        for b in new:
            print("  " + b)
    if gone:
        failed = True
        print("breaks listed in scripts/house/layer_breaks.txt that are gone (take their lines out):")
        for b in gone:
            print("  " + b)
    try:
        risen = ratchet(os.path.join(HERE, "layer_breaks.txt"), parse_break)
    except NoBase as e:
        print("layer_breaks.txt: the ratchet has no base to compare with: %s" % e)
        return 1
    if risen:
        failed = True
        print("breaks new in scripts/house/layer_breaks.txt without a \"# why: <reason>\" at the line's end:")
        for b in risen:
            print("  " + b)
    if not failed:
        print("layers: %d includes across layers, all listed" % len(found))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
