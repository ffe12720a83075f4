"""Resident memory of the real binary around a burst, per allocator: idle,
peak during the burst (large config maps created, then listed whole by
several clients at once), one minute after it; and the request rates of the
burst's creates and of small GETs afterwards.

    python3 bench/launcher/memory_bench.py build/unicorv [mode ...]

Modes: glibc-notrim (the C library without the periodic trim: a preloaded
malloc_trim that does nothing), glibc-trim (as built), jemalloc, mimalloc
(Debian's libjemalloc2 / libmimalloc2.0, preloaded)."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../test/e2e"))
os.environ.setdefault("UNICORV_BIN", os.path.abspath(sys.argv[1]))
from lib.apiproc import Unicorv  # noqa: E402

LIB = "/usr/lib/x86_64-linux-gnu/"
MAPS, MAP_BYTES, LISTERS, LIST_ROUNDS = 200, 256 << 10, 8, 3


def no_trim_shim(dir):
    src, lib = os.path.join(dir, "notrim.c"), os.path.join(dir, "libnotrim.so")
    with open(src, "w") as f:
        f.write("#include <stddef.h>\nint malloc_trim(size_t pad) { (void)pad; return 0; }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", lib, src], check=True)
    return lib


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) << 10
    return 0


def run(mode, shim):
    preload = {"glibc-notrim": shim, "glibc-trim": None, "jemalloc": LIB + "libjemalloc.so.2",
               "mimalloc": LIB + "libmimalloc.so.2"}[mode]
    u = Unicorv()
    if preload:
        u.wrap = ["env", "LD_PRELOAD=" + preload]
    u.start(timeout=180)
    try:
        time.sleep(20)
        idle = rss(u.proc.pid)
        peak = [idle]
        done = threading.Event()

        def sample():
            while not done.wait(0.1):
                peak[0] = max(peak[0], rss(u.proc.pid))
        threading.Thread(target=sample, daemon=True).start()

        ns = "/api/v1/namespaces/default/configmaps"
        body = "x" * MAP_BYTES

        def create(i):
            s, b = u.request("POST", ns, {"apiVersion": "v1", "kind": "ConfigMap",
                                          "metadata": {"name": "big-%d" % i}, "data": {"v": body}})
            assert s == 201, (s, b)
        t0 = time.monotonic()
        with ThreadPoolExecutor(16) as ex:
            list(ex.map(create, range(MAPS)))
        creates = MAPS / (time.monotonic() - t0)

        # Lists past the server's budget for answers in flight are told to
        # come back (429 with a delay): they do, and the bench counts them.
        refused = [0]

        def list_all(_):
            for _ in range(120):
                s, b = u.request("GET", ns)
                if s != 429:
                    break
                refused[0] += 1
                time.sleep(float(b.get("details", {}).get("retryAfterSeconds", 1)) if isinstance(b, dict) else 1)
            assert s == 200 and len(b["items"]) >= MAPS, s
        with ThreadPoolExecutor(LISTERS) as ex:
            list(ex.map(list_all, range(LISTERS * LIST_ROUNDS)))
        done.set()

        gets, t0 = [0], time.monotonic()

        def get(_):
            while time.monotonic() - t0 < 10:
                s, _ = u.request("GET", ns + "/big-0")
                assert s == 200
                gets[0] += 1
        with ThreadPoolExecutor(16) as ex:
            list(ex.map(get, range(16)))
        get_rate = gets[0] / (time.monotonic() - t0)
        time.sleep(60)
        after = rss(u.proc.pid)
        return {"mode": mode, "idle_MB": idle >> 20, "peak_MB": peak[0] >> 20, "after_60s_MB": after >> 20,
                "creates_per_s": round(creates, 1), "gets_per_s": round(get_rate), "lists_refused": refused[0]}
    finally:
        u.interrupt()
        u.close()


def main():
    modes = sys.argv[2:] or ["glibc-notrim", "glibc-trim", "jemalloc", "mimalloc"]
    with tempfile.TemporaryDirectory() as d:
        shim = no_trim_shim(d)
        for m in modes:
            print(json.dumps(run(m, shim)), flush=True)


if __name__ == "__main__":
    main()
