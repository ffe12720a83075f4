"""Threads under an ordinary mixed load: the real binary with every
component, a namespace of P pods, then C clients (keep-alive HTTP/1.1 over
TLS, Python's standard library, spread over processes of
--threads-per-proc threads each, one by default, so no interpreter's lock
bounds the rate) each doing GETs of one pod,
LISTs of the namespace and merge PATCHes of a label of its own pod in
turn, for S
seconds; once alone and once beside W HTTP/2 watches of the namespace's
pods from then on. The process's threads are sampled every 10 ms; at the peak of each
run the threads are counted by name (/proc/PID/task/*/comm).

    python3 mixed_threads_bench.py BIN [BIN ...] [--clients 32] [--seconds 20]
        [--pods 50] [--watches 200] [--pairs 1] [--threads-per-proc 1]

Several binaries run in alternated pairs (a b a b ...), each from a fresh
state directory. BENCH_CPUS pins the process (taskset list),
BENCH_CLIENT_CPUS the clients and readers, BENCH_READER_CPUS the readers
apart from the clients; each phase prints the cores the process and the
clients used (CPU over the clients' window: a process near all of its
cores is the bound, not the clients); BENCH_PERF=FILE records each phase's profile
(FILE.N.alone, FILE.N.beside, N counting the runs)."""
import argparse
import collections
import json
import multiprocessing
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
import watch_burst_bench as wb  # noqa: E402
sys.argv = _argv

NS = "mixed"


def names(pid):
    """The process's threads by name."""
    out = collections.Counter()
    d = "/proc/%d/task" % pid
    for t in os.listdir(d):
        try:
            with open("%s/%s/comm" % (d, t)) as f:
                out[f.read().strip()] += 1
        except OSError:
            pass
    return out


class Sampler(wb.Sampler):
    """The thread count every 10 ms, and the names at the highest count
    (read again whenever the count passes the highest one seen)."""

    def __init__(self, pid):
        self.at_peak = collections.Counter()
        super().__init__(pid)

    def seen(self, n):
        if n > self.peak:
            self.peak = n
            self.at_peak = names(self.pid)

    def close(self):
        return super().close(), self.at_peak


def _client_proc(p, first, count, pods, seconds, start_at, out):
    """`count` clients, numbered from `first`; sends the operations each
    did back through `out`."""
    done = [0] * count
    failed = []
    busy = []  # 429s: counted, and the load goes on

    def run(k):
        n = first + k
        c = p.api_conn()
        i = 0
        while time.monotonic() < start_at:
            time.sleep(0.001)
        stop = start_at + seconds
        while time.monotonic() < stop:
            name = "p-%d" % ((n + i) % pods)
            op = (n + i) % 3
            if op == 0:
                c.request("GET", "/api/v1/namespaces/%s/pods/%s" % (NS, name))
            elif op == 1:
                c.request("GET", "/api/v1/namespaces/%s/pods" % NS)
            else:
                # Each client patches a pod of its own: patches of one pod
                # at once may conflict.
                body = json.dumps({"metadata": {"labels": {"step": "s-%d-%d" % (n, i)}}})
                c.request("PATCH", "/api/v1/namespaces/%s/pods/p-%d" % (NS, n % pods), body=body,
                          headers={"Content-Type": "application/merge-patch+json"})
            r = c.getresponse()
            data = r.read()
            if r.status == 429:
                busy.append(data[:200])
            elif r.status != 200:
                failed.append("%d on op %d: %s" % (r.status, op, data[:200]))
                return
            i += 1
        done[k] = i

    threads = [threading.Thread(target=run, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.send((sum(done), failed, busy))


def perf_of(pid, phase):
    """BENCH_PERF=FILE: perf's samples of the process (cpu-clock, DWARF
    stacks) for BENCH_PERF_SECONDS (default 10) of the phase, in FILE.N.PHASE."""
    if not os.environ.get("BENCH_PERF"):
        return None
    perf_of.runs += 1
    return subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "--call-graph", "dwarf,16384",
                             "-p", str(pid), "-o", "%s.%d.%s" % (os.environ["BENCH_PERF"], perf_of.runs, phase),
                             "--", "sleep",
                             os.environ.get("BENCH_PERF_SECONDS", "10")], stderr=subprocess.DEVNULL)


perf_of.runs = 0


def load(p, clients, per_proc, pods, seconds, phase):
    """Operations per second of `clients` clients for `seconds` (429s
    counted among them, and shown), the thread peak meanwhile with its
    names, the process's CPU per operation, and the cores the process and
    the clients used."""
    ctx = multiprocessing.get_context("fork")
    procs, pipes = [], []
    start_at = time.monotonic() + 2  # every connection made before the clock starts
    children0 = os.times()
    for first in range(0, clients, per_proc):
        mine, theirs = ctx.Pipe()
        pr = ctx.Process(target=_client_proc, args=(p, first, min(per_proc, clients - first), pods, seconds, start_at,
                                                    theirs), daemon=True)
        pr.start()
        procs.append(pr)
        pipes.append(mine)
    sampler = Sampler(p.p.pid)
    time.sleep(max(0.0, start_at - time.monotonic()))
    cpu0 = lb.proc_stat(p.p.pid)[0]
    perf = perf_of(p.p.pid, phase)
    total, failed, busy = 0, [], []
    for pipe in pipes:
        if not pipe.poll(seconds + 120):
            raise SystemExit("a client process did not end")
        n, f, b = pipe.recv()
        total += n
        failed += f
        busy += b
    cpu = lb.proc_stat(p.p.pid)[0] - cpu0
    for pr in procs:
        pr.join()
    children = os.times()
    # The clients' CPU includes their connections' set-up, before the window.
    client_cpu = (children.children_user + children.children_system -
                  children0.children_user - children0.children_system)
    if perf:
        perf.wait()
    peak, at_peak = sampler.close()
    if failed:
        raise SystemExit("failed requests: %s" % failed[:5])
    if busy:
        print("  %d answers 429, the first: %s" % (len(busy), busy[0]), flush=True)
    print("  %s: the process used %.2f cores, the clients %.2f" % (phase, cpu / seconds, client_cpu / seconds),
          flush=True)
    return total / seconds, peak, at_peak, cpu * 1e6 / max(total, 1)


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def readers_cpu(r):
    """CPU seconds the reader processes spent so far."""
    total = 0.0
    for pr in r.procs:
        with open("/proc/%d/stat" % pr.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / lb.HZ
    return total


def show(counter):
    return ", ".join("%s %d" % kv for kv in counter.most_common())


def one_run(binary, a):
    ab.BIN = binary
    p = lb.launcher()
    try:
        p.start()
        c = ab.healthy(p)
        lb.namespace_ready(c, NS)
        for i in range(a.pods):
            lb.call(c, "POST", "/api/v1/namespaces/%s/pods" % NS, lb.pod("p-%d" % i))
        time.sleep(10)  # the start's own threads gone
        idle = lb.proc_stat(p.p.pid)[1]
        idle_names = names(p.p.pid)
        alone, peak, at_peak, cpu = load(p, a.clients, a.threads_per_proc, a.pods, a.seconds, "alone")
        print("%s: threads idle %d (%s)" % (binary, idle, show(idle_names)), flush=True)
        print("  %d clients alone: %.0f ops/s, %.0f us of CPU each, threads peak %d (%s)" % (
            a.clients, alone, cpu, peak, show(at_peak)), flush=True)
        if a.watches:
            # From now on: each sees the patches, none the namespace's list.
            # The readers take every event of every watch (Python over TLS):
            # on cores of their own (BENCH_READER_CPUS) they take none from
            # the clients'.
            mine = os.sched_getaffinity(0)
            if os.environ.get("BENCH_READER_CPUS"):
                os.sched_setaffinity(0, cpu_list(os.environ["BENCH_READER_CPUS"]))
            try:
                r = lb.Readers(p, "/api/v1/namespaces/%s/pods?watch=1" % NS, a.watches, "h2")
            finally:
                os.sched_setaffinity(0, mine)
            readers_cpu0 = readers_cpu(r)
            time.sleep(3)
            beside, peak, at_peak, cpu_beside = load(p, a.clients, a.threads_per_proc, a.pods, a.seconds, "beside")
            readers = readers_cpu(r) - readers_cpu0
            r.close()
            print("  readers: %.1f s of CPU in the run" % readers, flush=True)
            print("  %d clients beside %d HTTP/2 watches: %.0f ops/s (%.2f of alone), %.0f us of CPU each (%.2f of "
                  "alone), threads peak %d (%s), load %.1f" % (
                      a.clients, a.watches, beside, beside / alone, cpu_beside, cpu_beside / cpu, peak,
                      show(at_peak), os.getloadavg()[0]), flush=True)
        c.close()
    finally:
        p.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bins", nargs="+")
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--pods", type=int, default=50)
    ap.add_argument("--watches", type=int, default=200)
    ap.add_argument("--pairs", type=int, default=1)
    ap.add_argument("--threads-per-proc", type=int, default=1)
    a = ap.parse_args()
    wb.pin_clients()
    print("load average %.1f" % os.getloadavg()[0], flush=True)
    for _ in range(a.pairs):
        for b in a.bins:
            one_run(b, a)
    print("load average %.1f" % os.getloadavg()[0], flush=True)


if __name__ == "__main__":
    main()
