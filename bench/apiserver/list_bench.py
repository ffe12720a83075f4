"""LIST of a namespace's pods from the watch cache beside nginx serving the
very bytes over TLS, and the process's memory per stored pod before and
after the lists (the items keep their encodings once listed).

    python3 list_bench.py build/unicorv [pods]

The real binary with every component (component ports of its own); N pods
no node can take are created in one namespace by 32 clients, then the
resourceVersion=0 list is timed through curl (median of 5) as indented JSON
(curl's user agent asks for it), compact JSON (another user agent, as API
clients get it) and protobuf, each beside nginx, then the same lists
without resourceVersion (read from the store). With BENCH_CPUS the process
and nginx run pinned to those cores (BENCH_CLIENT_CPUS pins curl), and each
list prints both servers' CPU per list. Resident memory (VmRSS)
is read once the namespace exists, after the creates and after the lists.
BENCH_FORMS (json-indented,json,protobuf) picks the forms; BENCH_WARM=1
lists each form once untimed first, so the cache's protobuf figure is not
its one-time encoding of every pod.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import apiserver_bench as ab  # noqa: E402
import loaded_bench as lb  # noqa: E402

PODS = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
MEDIA = {
    "json-indented": ["-H", "Accept: application/json"],
    "json": ["-H", "Accept: application/json", "-A", "list-bench"],
    "protobuf": ["-H", "Accept: application/vnd.corvane.protobuf"],
}
# curl speaks HTTP/2 to the process and HTTP/1.1 to nginx (no http2 there);
# BENCH_HTTP1=1 asks the process over HTTP/1.1 too.
if os.environ.get("BENCH_HTTP1") == "1":
    MEDIA = {k: v + ["--http1.1"] for k, v in MEDIA.items()}
# BENCH_FORMS=json,protobuf: only those forms.
if os.environ.get("BENCH_FORMS"):
    MEDIA = {k: MEDIA[k] for k in os.environ["BENCH_FORMS"].split(",")}


def run(p):
    p.start()
    c = ab.healthy(p)
    lb.namespace_ready(c, "filled")
    time.sleep(5)
    rss0 = p.rss_mb()
    t0 = time.monotonic()
    lb.post_all(p, "filled", ["f%d" % i for i in range(PODS)], "100000")
    print("%d pods created in %.1f s" % (PODS, time.monotonic() - t0), flush=True)
    time.sleep(5)
    rss1 = p.rss_mb()
    path = "/api/v1/namespaces/filled/pods?resourceVersion=0"
    deadline = time.monotonic() + 60
    # The storage answers while the cache is behind: time only whole lists from it.
    while len(lb.call(c, "GET", path)["items"]) < PODS:
        if time.monotonic() > deadline:
            raise SystemExit("the list never held every pod")
        time.sleep(0.5)
    if os.environ.get("BENCH_WARM") == "1":
        # Each form listed once untimed: the first list of a form encodes
        # every item for it once, which the timed lists then reuse.
        for args in MEDIA.values():
            certs = os.path.join(p.state, "certs")
            subprocess.run(["curl", "-sk", "-o", os.devnull, "--cert", os.path.join(certs, "apiserver.crt"), "--key",
                            os.path.join(certs, "apiserver.key"), "https://localhost:%d%s" % (p.api, path)] + args,
                           check=True)
    # BENCH_PERF_AT=cache: the samples are of the lists from the cache instead.
    at_cache = os.environ.get("BENCH_PERF_AT") == "cache"
    perf = start_perf(p) if at_cache else None
    lb.list_beside_nginx(p, path, MEDIA)
    if perf:
        perf.wait()
    print("the same lists read from the store (no resourceVersion):", flush=True)
    perf = None if at_cache else start_perf(p)
    lb.list_beside_nginx(p, "/api/v1/namespaces/filled/pods", MEDIA)
    if perf:
        perf.wait()
    time.sleep(2)
    rss2 = p.rss_mb()
    print("resident memory per stored pod: %.1f KB after the creates, %.1f KB after the lists (%.0f -> %.0f -> %.0f MB)"
          % (1024 * (rss1 - rss0) / PODS, 1024 * (rss2 - rss0) / PODS, rss0, rss1, rss2), flush=True)
    c.close()


def start_perf(p):
    """BENCH_PERF names a file for perf's samples of the process during the
    store's lists (or the cache's, BENCH_PERF_AT)."""
    if not os.environ.get("BENCH_PERF"):
        return None
    # BENCH_PERF_DWARF=1: stacks unwound from DWARF (the code keeps no frame pointers).
    stacks = ["--call-graph", "dwarf,16384"] if os.environ.get("BENCH_PERF_DWARF") == "1" else ["-g"]
    # BENCH_PERF_CORES=0-3: every process on those cores (nginx's workers beside the process).
    cores = os.environ.get("BENCH_PERF_CORES")
    target = ["-a", "-C", cores] if cores else ["-p", str(p.p.pid)]
    return subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999"] + stacks + target +
                            ["-o", os.environ["BENCH_PERF"], "--", "sleep", os.environ.get("BENCH_PERF_SECONDS", "10")],
                            stderr=subprocess.DEVNULL)


def main():
    p = lb.launcher()
    try:
        run(p)
        p.stop()
    finally:
        p.close()


if __name__ == "__main__":
    main()
