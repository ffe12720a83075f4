"""Watches opened at once over HTTP/2: the real binary with every component,
N pod watches sent on C TLS connections in one burst (every stream's
HEADERS written at once on each connection, the connections opened by 8
reader processes together), while the process's threads are sampled every
10 ms. With --proto h1 each watch is an HTTP/1.1 request on a TLS
connection of its own (C is then ignored), opened by the same readers.
Prints, per run: the threads idle before, their peak during the opening
and once it settled; the process's CPU for the opening per watch; resident
memory per watch once the opening settled (read when it changed by less
than 1 % in a second, 30 s at most); one change of the namespace's pod
seen by every watch, p50/p99 over the watches (5 changes), and the
process's CPU over those changes (their GET and PUT included) per event
delivered; memory per watch again once they settled after the changes, and
once the process's heap trim (every 10 s) has run since; the load average
at the run's end.

    python3 watch_burst_bench.py BIN [BIN ...] [--watches 2000:20,5000:25] [--pairs 2] [--proto h2|h1]

Several binaries are run in alternated pairs (a b a b ...), each from a
fresh state directory. BENCH_CPUS pins the process (taskset list),
BENCH_CLIENT_CPUS the readers. BENCH_LIVE_HEAP=DIR preloads live_heap.c
(built into DIR) into the process and writes DIR/live.<pid>: what was
allocated from just before the opening until it settled and is still
live, by stack (live_heap.py names them); its bookkeeping inflates the
resident figures of such a run."""
import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
_argv = sys.argv
sys.argv = [_argv[0], _argv[1] if len(_argv) > 1 else "unicorv"]  # the modules below read argv at import
import apiserver_bench as ab  # noqa: E402
import loaded_bench as lb  # noqa: E402
sys.argv = _argv


def threads_of(pid):
    return lb.proc_stat(pid)[1]


def pin_clients():
    """BENCH_CLIENT_CPUS (a taskset list) pins this process, and so the
    clients and readers forked from it."""
    if os.environ.get("BENCH_CLIENT_CPUS"):
        cpus = set()
        for part in os.environ["BENCH_CLIENT_CPUS"].split(","):
            lo, _, hi = part.partition("-")
            cpus.update(range(int(lo), int(hi or lo) + 1))
        os.sched_setaffinity(0, cpus)


class Sampler:
    """The process's thread count every 10 ms; `seen(n)` is told each count."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def seen(self, n):
        self.peak = max(self.peak, n)

    def run(self):
        while not self.stop:
            try:
                self.seen(threads_of(self.pid))
            except OSError:
                return
            time.sleep(0.01)

    def close(self):
        self.stop = True
        self.t.join()
        return self.peak


def settled_rss(p, limit=30):
    last = p.rss_mb()
    t = time.monotonic()
    while time.monotonic() - t < limit:
        time.sleep(1)
        now = p.rss_mb()
        if abs(now - last) < 0.01 * last:
            return now
        last = now
    return last


def trimmed_rss(p):
    """Resident memory once the process's periodic heap trim (every 10 s)
    has run since now: what a settled reading may still hold of the
    allocator's freed pages."""
    time.sleep(11)
    return p.rss_mb()


def live_heap_start(p):
    d = os.environ.get("BENCH_LIVE_HEAP")
    if d:
        open(os.path.join(d, "on.%d" % p.p.pid), "w").close()
        time.sleep(0.5)


def live_heap_dump(p):
    d = os.environ.get("BENCH_LIVE_HEAP")
    if not d:
        return
    out = os.path.join(d, "live.%d" % p.p.pid)
    open(os.path.join(d, "dump.%d" % p.p.pid), "w").close()
    deadline = time.monotonic() + 120
    while not os.path.exists(out) and time.monotonic() < deadline:
        time.sleep(0.2)
    print("live heap: " + out, flush=True)


def start(p):
    d = os.environ.get("BENCH_LIVE_HEAP")
    if not d:
        return p.start()
    os.makedirs(d, exist_ok=True)
    lib = os.path.join(d, "live_heap.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", lib, os.path.join(HERE, "live_heap.c"), "-lpthread"],
                   check=True)
    os.environ["LD_PRELOAD"], os.environ["LIVE_HEAP_DIR"] = lib, d
    try:
        return p.start()
    finally:
        del os.environ["LD_PRELOAD"], os.environ["LIVE_HEAP_DIR"]


def one_run(binary, watches, conns, proto):
    ab.BIN = binary
    p = lb.launcher()
    try:
        start(p)
        c = ab.healthy(p)
        lb.namespace_ready(c, "watched")
        lb.call(c, "POST", "/api/v1/namespaces/watched/pods", lb.pod("probe"))
        time.sleep(10)  # the start's own threads gone
        idle = threads_of(p.p.pid)
        rss0 = settled_rss(p)
        live_heap_start(p)
        cpu0 = lb.proc_stat(p.p.pid)[0]
        sampler = Sampler(p.p.pid)
        lb.STREAMS_PER_CONN = (watches + conns - 1) // conns
        t0 = time.monotonic()
        r = lb.Readers(p, "/api/v1/namespaces/watched/pods?watch=1&resourceVersion=0", watches, proto)
        opened = time.monotonic() - t0
        time.sleep(3)
        peak = sampler.close()
        cpu = lb.proc_stat(p.p.pid)[0] - cpu0
        rss = settled_rss(p)
        settled = threads_of(p.p.pid)
        after = os.environ.get("BENCH_LIVE_HEAP_AFTER") == "1"
        if not after:
            live_heap_dump(p)
        lat, lost = [], 0
        cpu1 = lb.proc_stat(p.p.pid)[0]
        for k in range(5):
            marker = "change-%d" % k
            r.ask(("expect", marker))
            obj = lb.call(c, "GET", "/api/v1/namespaces/watched/pods/probe")
            obj["metadata"].setdefault("labels", {})["step"] = marker
            t = time.monotonic()
            lb.call(c, "PUT", "/api/v1/namespaces/watched/pods/probe", obj)
            answers = r.ask(("collect", marker, t + 20), timeout=60)
            one = [x - t for got, _ in answers for x in got]
            lost += watches - len(one)
            lat += one
        delivery = lb.proc_stat(p.p.pid)[0] - cpu1
        rss_after = settled_rss(p)  # the watches waiting again, each having sent the changes
        if after:
            live_heap_dump(p)
        rss_trimmed = trimmed_rss(p)
        r.close()
        c.close()
        if proto == "h1":
            conns = watches
        print("%s %d watches on %d connections: threads idle %d, peak %d (+%d), settled %d; opened in %.1f s, "
              "CPU %.0f us per watch; %.1f KB per watch (%.0f -> %.0f MB); change p50 %.0f ms, p99 %.0f ms, "
              "missing %d; %.1f KB per watch after the changes, %.1f KB after a heap trim; "
              "CPU of the changes %.1f us per event delivered; "
              "load %.1f" % (
                  binary,
                  watches, conns, idle, peak, peak - idle, settled, opened, 1e6 * cpu / watches,
                  1024 * (rss - rss0) / watches, rss0, rss, 1000 * lb.pct(lat, 0.5), 1000 * lb.pct(lat, 0.99), lost,
                  1024 * (rss_after - rss0) / watches, 1024 * (rss_trimmed - rss0) / watches, 1e6 * delivery / max(1, 5 * watches - lost), os.getloadavg()[0]),
              flush=True)
    finally:
        p.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bins", nargs="+")
    ap.add_argument("--watches", default="2000:20,5000:25")
    ap.add_argument("--pairs", type=int, default=2)
    ap.add_argument("--proto", choices=("h2", "h1"), default="h2")
    a = ap.parse_args()
    pin_clients()  # the readers are forked from here
    shapes = [tuple(int(x) for x in s.split(":")) for s in a.watches.split(",")]
    print("load average %.1f" % os.getloadavg()[0], flush=True)
    for _ in range(a.pairs):
        for watches, conns in shapes:
            for b in a.bins:
                one_run(b, watches, conns, a.proto)
    print("load average %.1f" % os.getloadavg()[0], flush=True)


if __name__ == "__main__":
    main()
