"""A member too far behind the leader's compacted log catches up by a
snapshot of the leader's state and backend: a member added after the log
was compacted, and a follower stopped while the others wrote past it. Each
then serves every earlier key linearizably, and again after a restart.

A member snapshots every 10,000 applied entries (the launcher's default)
and then keeps 5,000 entries of log behind it, so 11,000 writes put the
start of the log out of reach."""
import threading
import unittest

import grpc

from hoardcluster import Cluster, reconfigure
from hoardproc import Store, pb

WRITES = 11000
WRITERS = 8
# What a member logs as it installs a received snapshot, in this order.
INSTALL_STEPS = ["recovering lessor...", "finished recovering lessor", "restoring mvcc store...",
                 "finished restoring mvcc store", "recovering alarms...", "recovering auth store...",
                 "recovering store v2...", "recovering cluster configuration...",
                 "adding peers from new cluster configuration into network...", "finished closing old backend"]


def write_many(m, prefix, n=WRITES):
    """n puts through m from several clients; the keys repeat, so the last
    value of each key tells which write won."""
    errors = []

    def writer(w):
        try:
            kv = m.stub("KV")
            for i in range(w, n, WRITERS):
                kv.Put(pb.PutRequest(key=b"%s/%03d" % (prefix, i % 400), value=b"%d" % i), timeout=10)
        except grpc.RpcError as e:  # noqa: PERF203
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def read_all(m, prefix):
    got = m.stub("KV").Range(pb.RangeRequest(key=prefix + b"/", range_end=prefix + b"0"), timeout=10)
    return {kv.key: (kv.value, kv.mod_revision) for kv in got.kvs}


def compact(m):
    rev = m.stub("KV").Range(pb.RangeRequest(key=b"x"), timeout=10).header.revision
    m.stub("KV").Compact(pb.CompactionRequest(revision=rev, physical=True), timeout=30)
    return rev


class SnapshotCatchUp(unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster(3).start()

    def tearDown(self):
        self.cluster.stop()
        for m in self.cluster.members:
            m.remove()

    def assert_serves(self, m, prefix, want):
        # Linearizable reads: the member waits for the leader's commit index.
        self.assertEqual(read_all(m, prefix), want, "keys served by " + m.name)
        put = m.stub("KV").Put(pb.PutRequest(key=prefix + b"/late", value=m.name.encode()), timeout=10)
        for other in self.cluster.running():
            got = other.stub("KV").Range(pb.RangeRequest(key=prefix + b"/late"), timeout=10)
            self.assertEqual([(kv.value, kv.mod_revision) for kv in got.kvs], [(m.name.encode(), put.header.revision)],
                             "write through %s read on %s" % (m.name, other.name))

    def assert_installed_a_snapshot(self, m):
        err = m.stderr()
        self.assertIn("finished applying incoming snapshot at index", err)
        at = [err.find(step) for step in INSTALL_STEPS]
        self.assertNotIn(-1, at, "install steps logged by " + m.name)
        self.assertEqual(at, sorted(at), "order of the install steps logged by " + m.name)

    def test_added_member_catches_up_by_snapshot_and_is_removed(self):
        m0, m1, m2 = self.cluster.members
        write_many(m1, b"early")
        compact(m0)
        want = read_all(m0, b"early")
        self.assertEqual(len(want), 400)

        new = Store(name="m3", extra=["hoard.ClusterState=existing"])
        new.initial_cluster = ",".join("%s=%s" % (m.name, m.peer_url) for m in self.cluster.members + [new])
        # Right after the start a peer may not count as connected yet: the
        # strict check refuses the change as unhealthy, and it is asked again.
        added = reconfigure(lambda: m0.stub("Cluster").MemberAdd(pb.MemberAddRequest(peerURLs=[new.peer_url]),
                                                                 timeout=30)).member.ID
        new.start()
        self.cluster.members.append(new)
        self.assert_serves(new, b"early", want)
        self.assert_installed_a_snapshot(new)

        # Restarted, it serves the snapshot's data from its own directory.
        self.assertEqual(new.stop(), 0)
        new.start()
        self.assertEqual(read_all(new, b"early"), {**want, b"early/late": read_all(m0, b"early")[b"early/late"]})

        reconfigure(lambda: m2.stub("Cluster").MemberRemove(pb.MemberRemoveRequest(ID=added), timeout=30))
        self.assertNotEqual(new.proc.wait(timeout=90), 0)
        new.kill()
        self.assertIn("the data-dir used by this member must be removed.", new.stderr())
        self.cluster.leader(among=[m0, m1, m2], not_id=added)
        m0.stub("KV").Put(pb.PutRequest(key=b"after", value=b"x"), timeout=10)

    def test_follower_stopped_past_the_compacted_log_catches_up_by_snapshot(self):
        m0, m1, m2 = self.cluster.members
        m0.stub("KV").Put(pb.PutRequest(key=b"gap/000", value=b"before"), timeout=10)
        lead = self.cluster.leader()
        behind = next(m for m in (m0, m1, m2) if m is not lead)
        self.assertEqual(behind.stop(), 0)
        up = [m for m in (m0, m1, m2) if m is not behind]
        self.cluster.leader(among=up)
        write_many(up[0], b"gap")
        compact(up[1])
        want = read_all(up[0], b"gap")

        behind.start()
        self.assert_serves(behind, b"gap", want)
        self.assert_installed_a_snapshot(behind)
        # A second restart rebuilds from the moved-in database, not the log.
        self.assertEqual(behind.stop(), 0)
        behind.start()
        self.assertEqual(read_all(behind, b"gap")[b"gap/001"], want[b"gap/001"])


if __name__ == "__main__":
    unittest.main()
