"""Names the stacks of a live_heap.c dump and sums them.

    python3 live_heap.py DUMP [--per N] [--top 40] [--frames 12] [--skip REGEX]

Prints the live bytes and allocations by stack, largest first (divided by
N, e.g. the watches opened, with --per), each stack as its functions from
the allocation upwards; frames matching --skip (the allocator and the
standard library's containers by default) are left out of the names and
of the grouping, so the allocations one function makes are summed
together."""
import argparse
import collections
import re
import subprocess

SKIP = (r"^(operator new|malloc|calloc|realloc|posix_memalign|aligned_alloc|__gnu_cxx::|std::|__libc|"
        r"_dl_|__GI_|\?\?|void std::|__gnu_cxx|fmt::|absl::)")


def parse(path):
    stacks, maps, in_maps = [], [], False
    with open(path) as f:
        head = f.readline()
        for line in f:
            if line == "maps\n":
                in_maps = True
                continue
            if in_maps:
                parts = line.split()
                if len(parts) >= 6:
                    lo, hi = (int(x, 16) for x in parts[0].split("-"))
                    maps.append((lo, hi, int(parts[2], 16), parts[5]))
                continue
            parts = line.split()
            stacks.append((int(parts[0]), int(parts[1]), [int(x, 16) for x in parts[2:]]))
    return head.strip(), stacks, maps


def symbolize(addrs, maps):
    bases = {}
    for lo, _, off, path in maps:
        if off == 0 and path not in bases:
            bases[path] = lo
    by_mod = collections.defaultdict(list)
    where = {}
    for a in addrs:
        for lo, hi, off, path in maps:
            if lo <= a < hi:
                # A return address: the call is the byte before it.
                rel = a - 1 - bases.get(path, 0)
                by_mod[path].append((a, rel))
                where[a] = path
                break
    names = {}
    for path, items in by_mod.items():
        inp = "".join("0x%x\n" % rel for _, rel in items)
        try:
            out = subprocess.run(["llvm-symbolizer", "--obj=" + path, "--inlining", "--demangle"],
                                 input=inp, capture_output=True, text=True, timeout=600).stdout
        except (OSError, subprocess.TimeoutExpired):
            out = ""
        blocks = out.split("\n\n")
        for (a, _), block in zip(items, blocks):
            lines = block.strip().split("\n")
            fns = [lines[i] for i in range(0, len(lines) - 1, 2)]
            # Inlined frames come innermost first.
            names[a] = fns or ["?? " + path]
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dump")
    ap.add_argument("--per", type=float, default=1)
    ap.add_argument("--top", type=int, default=40)
    ap.add_argument("--frames", type=int, default=8)
    ap.add_argument("--skip", default=SKIP)
    a = ap.parse_args()
    head, stacks, maps = parse(a.dump)
    names = symbolize(sorted({x for _, _, pcs in stacks for x in pcs}), maps)
    skip = re.compile(a.skip)
    groups = collections.defaultdict(lambda: [0, 0])
    for b, c, pcs in stacks:
        fns = []
        for pc in pcs:
            for fn in names.get(pc, ["??"]):
                fn = re.sub(r"\(.*", "", fn)  # no argument lists
                if not skip.search(fn) and (not fns or fns[-1] != fn):
                    fns.append(fn)
        key = " <- ".join(fns[:a.frames])
        groups[key][0] += b
        groups[key][1] += c
    total = sum(b for b, _, _ in stacks)
    print("%s; %.1f KB in %d allocations (per %g: %.2f KB)" % (
        head, total / 1024, sum(c for _, c, _ in stacks), a.per, total / 1024 / a.per))
    for key, (b, c) in sorted(groups.items(), key=lambda kv: -kv[1][0])[:a.top]:
        print("%8.0f B %6.2f allocs  %s" % (b / a.per, c / a.per, key))


if __name__ == "__main__":
    main()
