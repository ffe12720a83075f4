"""Puts on a three-member store beside a one-member store, in one run, and
the time from killing the leader to the first acknowledged write.

Every store is the real unicorv binary on loopback (the end-to-end tests'
driver); the put load is hoard_put_load (256-byte puts, each client one
call at a time, spread over the members, 16 clients to a connection).

Usage: cluster_bench.py <unicorv> <hoard_put_load> [seconds per load] [kill rounds]"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../test/e2e/hoard"))
os.environ["UNICORV_BIN"] = os.path.abspath(sys.argv[1])

import grpc  # noqa: E402
from hoardcluster import Cluster  # noqa: E402
from hoardproc import pb, pbg  # noqa: E402

LOAD = os.path.abspath(sys.argv[2])
SECONDS = sys.argv[3] if len(sys.argv) > 3 else "3"
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 5
CLIENTS = (1, 16, 256)


def load(addrs, clients):
    out = subprocess.run([LOAD, str(clients), SECONDS] + addrs, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def kill_to_first_write(cluster, writers=16):
    """Kills the leader under `writers` clients and answers the seconds
    from the kill to the first put acknowledged after it: a prober puts
    through the surviving members in turn, each put with a short time-out,
    so a put lost with the old leader does not hold the figure."""
    old = cluster.leader()
    addrs = [m.addr for m in cluster.members if m is not old]
    stop = threading.Event()

    def writer(n):
        chans = [grpc.insecure_channel(a) for a in addrs]
        stubs = [pbg.KVStub(c) for c in chans]
        at = n % len(stubs)
        try:
            while not stop.is_set():
                try:
                    stubs[at].Put(pb.PutRequest(key=b"load/%d" % n, value=b"v"), timeout=2)
                except grpc.RpcError:
                    at = (at + 1) % len(stubs)
        finally:
            for c in chans:
                c.close()

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(writers)]
    for t in threads:
        t.start()
    chans = [grpc.insecure_channel(a) for a in addrs]
    probes = [pbg.KVStub(c) for c in chans]
    try:
        for c in chans:
            grpc.channel_ready_future(c).result(timeout=30)
        time.sleep(0.5)  # the writers at full speed before the kill
        old.kill()
        killed = time.monotonic()
        for i in range(1000000):
            try:
                probes[i % len(probes)].Put(pb.PutRequest(key=b"probe", value=b"v"), timeout=0.2)
                took = time.monotonic() - killed
                break
            except grpc.RpcError:
                pass
    finally:
        stop.set()
        for t in threads:
            t.join()
        for c in chans:
            c.close()
    old.start()
    cluster.leader()
    return took


def main():
    rows = {}
    one = Cluster(1).start()
    try:
        for n in CLIENTS:
            rows[(1, n)] = load([one.members[0].addr], n)
    finally:
        one.stop()
    three = Cluster(3).start()
    try:
        for n in CLIENTS:
            rows[(3, n)] = load([m.addr for m in three.members], n)
        kills = [kill_to_first_write(three) for _ in range(ROUNDS)]
    finally:
        three.stop()
    print("| clients | 1 member puts/s | p99 | 3 members puts/s | p99 | 3 / 1 |")
    print("| --- | --- | --- | --- | --- | --- |")
    for n in CLIENTS:
        a, b = rows[(1, n)], rows[(3, n)]
        ratio = b["puts_per_s"] / a["puts_per_s"] if a["puts_per_s"] else 0
        print("| %d | %.0f | %.2f ms | %.0f | %.2f ms | %.2f |" % (n, a["puts_per_s"], a["p99_us"] / 1000.0,
                                                               b["puts_per_s"], b["p99_us"] / 1000.0, ratio))
        if a["errors"] or b["errors"]:
            print("  (errors: 1 member %d, 3 members %d)" % (a["errors"], b["errors"]))
    print("leader kill to first acknowledged write, %d rounds: median %.2f s, min %.2f s, max %.2f s"
          % (len(kills), statistics.median(kills), min(kills), max(kills)))


if __name__ == "__main__":
    main()
