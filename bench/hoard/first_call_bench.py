"""The first calls an idle store answers (its client port's gRPC server is
built by the first connection or call that needs it): the real binary as a
store only, idle IDLE s after it is up, then, each on a fresh channel of
grpcio (Debian's python3-grpcio), the time from the channel's creation to
the answer of a put over plain gRPC, a put over TLS, a watch's creation over
TLS and a lease grant over TLS; then the same put again on its warm channel.
Builds alternate, ROUNDS times:

    /usr/bin/python3 bench/hoard/first_call_bench.py [--idle S] [--rounds N] BIN [BIN ...]

Run it pinned (taskset) to the cores the process should use; the client
runs in the same process tree.
"""
import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "../../test/e2e"))
sys.path.append(os.path.join(HERE, "../../test/e2e/hoard"))
import hoardproc  # noqa: E402
from hoardproc import grpc, pb, pbg  # noqa: E402

T = 30


class IdleStore(hoardproc.Store):
    """Up without a channel of its own: nothing reaches the port before the
    measured calls."""

    def wait_started(self, timeout=60):
        self.wait_up(timeout)
        return self


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return round((time.perf_counter() - t0) * 1000, 2)


def first_calls(binary, idle):
    hoardproc.BIN = binary
    row = {"binary": binary}
    for tls in (False, True):
        s = IdleStore(tls=tls).start()
        try:
            time.sleep(idle)
            scheme = "tls" if tls else "plain"
            ch = s.new_channel()
            kv = pbg.KVStub(ch)
            row[scheme + " put"] = timed(lambda: kv.Put(pb.PutRequest(key=b"k", value=b"v"), timeout=T))
            row[scheme + " put again"] = timed(lambda: kv.Put(pb.PutRequest(key=b"k", value=b"v"), timeout=T))
            ch.close()
            if tls:
                ch = s.new_channel()
                lease = pbg.LeaseStub(ch)
                row["tls lease grant"] = timed(lambda: lease.LeaseGrant(pb.LeaseGrantRequest(TTL=60), timeout=T))
                ch.close()
                ch = s.new_channel()
                watch = pbg.WatchStub(ch)

                def created():
                    reqs = iter([pb.WatchRequest(create_request=pb.WatchCreateRequest(key=b"k"))])
                    stream = watch.Watch(reqs, timeout=T)
                    assert next(stream).created
                    stream.cancel()
                row["tls watch created"] = timed(created)
                ch.close()
        finally:
            rc = s.stop()
            s.remove()
            assert rc == 0, rc
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--idle", type=float, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("binaries", nargs="+")
    a = ap.parse_args()
    for _ in range(a.rounds):
        for b in a.binaries:
            print(json.dumps(first_calls(os.path.abspath(b), a.idle)), flush=True)


if __name__ == "__main__":
    main()
