"""Resident memory per stored pod: the real binary with every component
(controllers, scheduler, node agent on the in-memory engine), N pods that no
node can take (they stay pending; the scheduler keeps retrying them), and the
process's resident memory before and after, once it has settled.

    python3 pod_memory_bench.py COUNTS BINARY [BINARY ...]

COUNTS is a comma-separated list of pod counts ("10000,50000"); for each
count every binary runs in turn, so builds compare side by side in one run.
A binary may be a wrapper script (a heap profiler in front of the real
binary): the figures are then those of the wrapper's child.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
ARGS, sys.argv = sys.argv, sys.argv[:1] + sys.argv[2:3]  # the benches below read their arguments on import
import apiserver_bench as ab  # noqa: E402
import loaded_bench as lb  # noqa: E402


def rss_kb(pid, field="VmRSS"):
    """VmRSS (or another field of its status) of pid, or of its deepest
    only child (a wrapper's program)."""
    while True:
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                kids = f.read().split()
        except OSError:
            kids = []
        if len(kids) != 1:
            break
        pid = int(kids[0])
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit("no %s for %d" % (field, pid))


def du_mb(path):
    total = 0
    for d, _, files in os.walk(path):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(d, f))
            except OSError:
                pass
    return total / (1 << 20)


def settled(pid, limit=60):
    """Resident memory once two readings 5 s apart differ by under 1 %."""
    last = rss_kb(pid)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        time.sleep(5)
        now = rss_kb(pid)
        if abs(now - last) < last / 100:
            return now
        last = now
    return last


def one(binary, count):
    ab.BIN = binary
    p = lb.launcher()
    try:
        p.start()
        c = ab.healthy(p)
        lb.namespace_ready(c, "pending")
        before = settled(p.p.pid, 20)
        parts = [rss_kb(p.p.pid, f) for f in ("RssAnon", "RssFile")]
        t0 = time.monotonic()
        lb.post_all(p, "pending", ["p%d" % i for i in range(count)], "100000")
        took = time.monotonic() - t0
        after = settled(p.p.pid)
        grown = [rss_kb(p.p.pid, f) - k for f, k in zip(("RssAnon", "RssFile"), parts)]
        print("%s, %d pending pods (%.0f/s): %.0f -> %.0f MB, %.1f KB per pod "
              "(anonymous %.1f, file-backed %.1f); state directory %.0f MB" % (
                  binary, count, count / took, before / 1024, after / 1024, (after - before) / count,
                  grown[0] / count, grown[1] / count, du_mb(p.state)), flush=True)
        p.stop()
    finally:
        p.close()


def main():
    counts = [int(x) for x in ARGS[1].split(",")]
    for n in counts:
        for b in ARGS[2:]:
            one(b, n)


if __name__ == "__main__":
    main()
