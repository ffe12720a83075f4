#!/usr/bin/env python3
"""The node test bed's costs, ROUNDS beds one after another: the engine's
start to its first answer on /_ping, each image's import, the whole bed's
start as a suite sees it (namespace, containerd, engine, images), one
busybox container run through the API, and the bed's removal.

  bed_bench.py PAUSE_PROGRAM [ROUNDS]
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test", "e2e"))
from lib import nodebed  # noqa: E402


def main():
    pause = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rows = {k: [] for k in ("bed start", "engine start to /_ping", "busybox import", "pause import",
                            "echo hi container", "bed removal")}
    for _ in range(rounds):
        t0 = time.monotonic()
        e = nodebed.Engine(pause=pause)
        t1 = time.monotonic()
        code, out, _ = e.run_container(["echo", "hi"])
        assert (code, out) == (0, b"hi\n")
        t2 = time.monotonic()
        e.stop()
        t3 = time.monotonic()
        rows["bed start"].append(t1 - t0)
        rows["engine start to /_ping"].append(e.info["seconds"]["engine"])
        rows["busybox import"].append(e.info["seconds"]["images"]["busybox"])
        rows["pause import"].append(e.info["seconds"]["images"]["pause"])
        rows["echo hi container"].append(t2 - t1)
        rows["bed removal"].append(t3 - t2)
    print("load average %.0f, %d rounds" % (os.getloadavg()[0], rounds))
    for k, v in rows.items():
        print("%-24s median %6.3f s  min %6.3f  max %6.3f" % (k, statistics.median(v), min(v), max(v)))


if __name__ == "__main__":
    main()
