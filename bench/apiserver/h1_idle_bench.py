"""HTTP/1.1 keep-alive connections over TLS, busy and idle: the real binary
with every component; GETs of one pod from P client processes, each on one
keep-alive connection with one request at a time (every request finds its
connection waiting), as the process's CPU per GET; then N connections that
each made one GET and stay open, idle, as resident memory per connection
once it settled, and again once the process's heap trim (every 10 s) has
run since, and one more GET on each (every one still answered).

    python3 h1_idle_bench.py BIN [BIN ...] [--clients 8] [--seconds 10] [--idle 2000] [--pairs 3]

Several binaries run in alternated pairs, each from a fresh state
directory. BENCH_CPUS pins the process (taskset list), BENCH_CLIENT_CPUS
the clients. Each line ends with the load average then. BENCH_LIVE_HEAP=DIR
(as watch_burst_bench.py's) dumps what the idle connections' opening left
live once they settled, by stack."""
import argparse
import multiprocessing
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
_argv = sys.argv
sys.argv = [_argv[0], _argv[1] if len(_argv) > 1 else "unicorv"]  # the modules below read argv at import
import apiserver_bench as ab  # noqa: E402
import loaded_bench as lb  # noqa: E402
import watch_burst_bench as wb  # noqa: E402
sys.argv = _argv

PATH = "/api/v1/namespaces/watched/pods/probe"


def _getter(p, until, out):
    c = p.api_conn()
    n = 0
    while time.monotonic() < until:
        c.request("GET", PATH)
        r = c.getresponse()
        r.read()
        if r.status != 200:
            raise SystemExit("GET: %d" % r.status)
        n += 1
    out.put(n)


def _idler(p, n, pipe):
    conns = []
    for _ in range(n):
        c = p.api_conn()
        c.request("GET", PATH)
        r = c.getresponse()
        r.read()
        conns.append(c)
    pipe.send("open")
    pipe.recv()
    ok = 0
    for c in conns:
        c.request("GET", PATH)
        r = c.getresponse()
        r.read()
        ok += r.status == 200
    pipe.send(ok)
    pipe.recv()


def one_run(binary, clients, seconds, idle):
    ab.BIN = binary
    p = lb.launcher()
    ctx = multiprocessing.get_context("fork")
    try:
        wb.start(p)
        c = ab.healthy(p)
        lb.namespace_ready(c, "watched")
        lb.call(c, "POST", "/api/v1/namespaces/watched/pods", lb.pod("probe"))
        time.sleep(10)  # the start's own work done
        q = ctx.Queue()
        until = time.monotonic() + seconds
        cpu0 = lb.proc_stat(p.p.pid)[0]
        procs = [ctx.Process(target=_getter, args=(p, until, q)) for _ in range(clients)]
        for pr in procs:
            pr.start()
        gets = sum(q.get(timeout=seconds + 60) for _ in procs)
        cpu = lb.proc_stat(p.p.pid)[0] - cpu0
        for pr in procs:
            pr.join()
        rss0 = wb.settled_rss(p)
        wb.live_heap_start(p)
        pipes, procs = [], []
        share = [idle // clients + (1 if i < idle % clients else 0) for i in range(clients)]
        for k in share:
            mine, theirs = ctx.Pipe()
            pr = ctx.Process(target=_idler, args=(p, k, theirs))
            pr.start()
            pipes.append(mine)
            procs.append(pr)
        for pipe in pipes:
            pipe.recv()
        rss = wb.settled_rss(p)
        wb.live_heap_dump(p)
        rss_trimmed = wb.trimmed_rss(p)
        for pipe in pipes:
            pipe.send("again")
        answered = sum(pipe.recv() for pipe in pipes)
        for pipe in pipes:
            pipe.send("close")
        for pr in procs:
            pr.join()
        c.close()
        print("%s: %d GETs from %d keep-alive connections, %.0f/s, %.0f us of CPU each; %d idle connections: "
              "%.1f KB each (%.0f -> %.0f MB), %.1f KB after a heap trim; %d of %d answered again; load %.1f" % (
                  binary, gets, clients, gets / seconds, 1e6 * cpu / gets, idle, 1024 * (rss - rss0) / idle, rss0,
                  rss, 1024 * (rss_trimmed - rss0) / idle, answered, idle, os.getloadavg()[0]), flush=True)
    finally:
        p.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bins", nargs="+")
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--idle", type=int, default=2000)
    ap.add_argument("--pairs", type=int, default=3)
    a = ap.parse_args()
    wb.pin_clients()  # the clients are forked from here
    print("load average %.1f" % os.getloadavg()[0], flush=True)
    for _ in range(a.pairs):
        for b in a.bins:
            one_run(b, a.clients, a.seconds, a.idle)
    print("load average %.1f" % os.getloadavg()[0], flush=True)


if __name__ == "__main__":
    main()
