"""Three members whose peer traffic runs through a proxy of the test's own:
the leader is cut off from the other two (its connections dropped, or held
open and silent). The minority refuses linearizable requests, the majority
elects a leader and goes on writing, and once the cut heals every member
holds every acknowledged write, with the revision it was answered with."""
import threading
import time
import unittest

import grpc

from hoardcluster import Cluster
from hoardproc import pb, pbg
from lib.wait import until
from peernet import PeerNet

REFUSED = (grpc.StatusCode.DEADLINE_EXCEEDED, grpc.StatusCode.UNAVAILABLE)


def put(m, key, value, timeout=5):
    return m.stub("KV").Put(pb.PutRequest(key=key, value=value), timeout=timeout)


CATCHING_UP = (grpc.StatusCode.RESOURCE_EXHAUSTED,) + REFUSED


def range_when_caught_up(m, req):
    """A member still applying the backlog it took after the cut healed
    answers "too many requests", or cannot confirm a read before its request
    deadline, until it has caught up; ask again then."""
    def attempt():
        try:
            return m.stub("KV").Range(req, timeout=30)
        except grpc.RpcError as e:
            if e.code() not in CATCHING_UP:
                raise
            return None
    return until("%s to catch up and answer a range" % m.name, attempt, timeout=60)


class Writers:
    """Clients that write through every member in turn and record what was
    acknowledged; a failed call moves the client to the next member."""

    def __init__(self, members, prefix, n=6):
        self.acked = {}  # key -> (value, revision)
        self.lock = threading.Lock()
        self.stop = threading.Event()
        addrs = [m.addr for m in members]
        self.threads = [threading.Thread(target=self.run, args=(i, addrs, prefix)) for i in range(n)]
        for t in self.threads:
            t.start()

    def run(self, n, addrs, prefix):
        chans = [grpc.insecure_channel(a) for a in addrs]
        stubs = [pbg.KVStub(c) for c in chans]
        at, seq = n % len(stubs), 0
        try:
            while not self.stop.is_set():
                key = ("%s/%d/%d" % (prefix, n, seq)).encode()
                value = str(seq).encode()
                seq += 1
                try:
                    resp = stubs[at].Put(pb.PutRequest(key=key, value=value), timeout=2)
                except grpc.RpcError:
                    at = (at + 1) % len(stubs)
                    continue
                with self.lock:
                    self.acked[key] = (value, resp.header.revision)
        finally:
            for c in chans:
                c.close()

    def count(self):
        with self.lock:
            return len(self.acked)

    def wait_more(self, than, timeout=60):
        deadline = time.time() + timeout
        while self.count() <= than:
            if time.time() > deadline:
                raise AssertionError("no write acknowledged beyond %d" % than)
            time.sleep(0.02)

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        return self.acked


class LeaderPartition(unittest.TestCase):
    def test_isolated_leader(self):
        for mode in ("drop", "stall"):
            with self.subTest(mode):
                self.partition(mode)

    def partition(self, mode):
        net = PeerNet()
        cluster = Cluster(3, net=net).start()
        try:
            old = cluster.leader()
            old_id = cluster.status(old).header.member_id
            rest = [m for m in cluster.members if m is not old]
            before = put(old, b"part/before", b"1")
            writers = Writers(cluster.members, "part/" + mode)
            writers.wait_more(20)

            net.isolate(old, mode)
            new = cluster.leader(among=rest, not_id=old_id)
            self.assertIn(new, rest)
            during = put(new, b"part/during", b"2", timeout=10)
            writers.wait_more(writers.count() + 20)

            # The cut-off member answers nothing linearizable: no write
            # commits and no read can confirm it is current. Its own copy is
            # still readable on request, and holds no write of the majority's.
            with self.assertRaises(grpc.RpcError) as e:
                put(old, b"part/minority", b"lost", timeout=3)
            self.assertIn(e.exception.code(), REFUSED)
            with self.assertRaises(grpc.RpcError) as e:
                old.stub("KV").Range(pb.RangeRequest(key=b"part/before"), timeout=3)
            self.assertIn(e.exception.code(), REFUSED)
            local = old.stub("KV").Range(pb.RangeRequest(key=b"part/", range_end=b"part0", serializable=True),
                                         timeout=5)
            self.assertNotIn(b"part/during", [kv.key for kv in local.kvs])
            self.assertLess(local.header.revision, during.header.revision)

            net.heal()
            acked = writers.finish()
            acked[b"part/before"] = (b"1", before.header.revision)
            acked[b"part/during"] = (b"2", during.header.revision)
            cluster.leader()
            revs = {}
            for key, (_, rev) in acked.items():
                self.assertNotIn(rev, revs, "revision %d answered for %r and %r" % (rev, revs.get(rev), key))
                revs[rev] = key
            for m in cluster.members:
                got = range_when_caught_up(m, pb.RangeRequest(key=b"part/", range_end=b"part0"))
                have = {kv.key: (kv.value, kv.mod_revision) for kv in got.kvs}
                missing = [k for k in acked if have.get(k) != acked[k]]
                self.assertEqual(missing[:5], [], "%s: %d acknowledged writes missing or changed on %s"
                                 % (mode, len(missing), m.name))
                # The refused write never took effect anywhere.
                self.assertNotIn(b"part/minority", have)
            put(old, b"part/after", b"3", timeout=10)
        finally:
            cluster.stop()


if __name__ == "__main__":
    unittest.main()
