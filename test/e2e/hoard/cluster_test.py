"""Three members on loopback, driven by Python's gRPC: writes through any
member read back linearizably from every member, leases renewed and read
through a follower (which asks the leader), and the leader killed with
SIGKILL under write load from 16 clients loses no acknowledged write.

ROUNDS (default 10) sets the leader-kill rounds; SEED repeats a run."""
import json
import os
import random
import threading
import time
import unittest
import urllib.request

import grpc

from hoardcluster import Cluster, reconfigure
from hoardproc import Store, pb, pbg
from lib.wait import until
from lease_watch_test import Stream

ROUNDS = int(os.environ.get("ROUNDS", "10"))
SEED = int(os.environ.get("SEED", str(time.time_ns() % 1000000)))
WRITERS = 16


def put(m, key, value, timeout=5):
    return m.stub("KV").Put(pb.PutRequest(key=key, value=value), timeout=timeout)


def get(m, key, serializable=False, timeout=5):
    return m.stub("KV").Range(pb.RangeRequest(key=key, serializable=serializable), timeout=timeout)


class ThreeMembers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = Cluster(3).start()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def test_one_cluster_of_three(self):
        ms = self.cluster.members
        ids = set()
        for m in ms:
            resp = m.stub("Cluster").MemberList(pb.MemberListRequest(), timeout=5)
            self.assertEqual(sorted(x.name for x in resp.members), ["m0", "m1", "m2"])
            self.assertEqual(sorted(x.peerURLs[0] for x in resp.members), sorted(x.peer_url for x in ms))
            ids.add(resp.header.cluster_id)
        self.assertEqual(len(ids), 1, "members disagree on the cluster ID")
        lead = self.cluster.leader()
        self.assertEqual(len({self.cluster.status(m).leader for m in ms}), 1)
        self.assertIn(lead, ms)

    def test_self_statistics_name_the_leader_and_count_appends_both_ways(self):
        lead = self.cluster.leader()
        lead_id = "%x" % self.cluster.status(lead).header.member_id
        put(lead, b"stats/k", b"v")

        def counted(m, field):
            with urllib.request.urlopen("http://%s/v2/stats/self" % m.addr, timeout=10) as resp:
                s = json.load(resp)
            return s if s.get(field) else None
        for m in self.cluster.members:
            state, field = ("StateLeader", "sendAppendRequestCnt") if m is lead else ("StateFollower", "recvAppendRequestCnt")
            s = until("%s to count %s" % (m.name, field), lambda: counted(m, field), timeout=30)
            self.assertEqual((s["state"], s["leaderInfo"]["leader"]), (state, lead_id), m.name)

    def test_leases_renew_and_answer_their_time_to_live_through_a_follower(self):
        lead = self.cluster.leader()
        follower = next(m for m in self.cluster.members if m is not lead)
        lease = follower.stub("Lease")
        g = lease.LeaseGrant(pb.LeaseGrantRequest(TTL=60), timeout=10)
        put_req = pb.PutRequest(key=b"lease/k", value=b"v", lease=g.ID)
        follower.stub("KV").Put(put_req, timeout=10)
        t = lease.LeaseTimeToLive(pb.LeaseTimeToLiveRequest(ID=g.ID, keys=True), timeout=10)
        self.assertEqual((t.ID, t.grantedTTL, list(t.keys)), (g.ID, 60, [b"lease/k"]))
        self.assertTrue(0 < t.TTL <= 60, t.TTL)
        s = Stream(lease.LeaseKeepAlive)
        try:
            for lid, ttl in ((g.ID, 60), (987654321, 0)):
                s.send(pb.LeaseKeepAliveRequest(ID=lid))
                r = s.recv()
                self.assertEqual((r.ID, r.TTL), (lid, ttl))
        finally:
            s.cancel()
        with self.assertRaises(grpc.RpcError) as e:
            lease.LeaseTimeToLive(pb.LeaseTimeToLiveRequest(ID=987654321), timeout=10)
        self.assertEqual(e.exception.code(), grpc.StatusCode.NOT_FOUND)
        lease.LeaseRevoke(pb.LeaseRevokeRequest(ID=g.ID), timeout=10)

    def test_writes_through_any_member_read_linearizably_from_every_member(self):
        ms = self.cluster.members
        # Each write goes through one member and is read at once from every
        # member, the writer first and last: a read that did not wait for the
        # write's commit would answer the previous value.
        for rnd in range(6):
            for i, w in enumerate(ms):
                value = ("r%d-via-%s" % (rnd, w.name)).encode()
                resp = put(w, b"lin/shared", value)
                for r in [w] + [x for x in ms if x is not w] + [w]:
                    got = get(r, b"lin/shared")
                    self.assertEqual([kv.value for kv in got.kvs], [value], "read from %s after write via %s" % (r.name, w.name))
                    self.assertEqual(got.kvs[0].mod_revision, resp.header.revision)
                    self.assertGreaterEqual(got.header.revision, resp.header.revision)

    def test_concurrent_writers_through_all_members_agree(self):
        ms = self.cluster.members
        acked = {}
        lock = threading.Lock()

        def writer(n):
            m = ms[n % len(ms)]
            for j in range(20):
                key = ("conc/%d/%d" % (n, j)).encode()
                resp = put(m, key, key)
                with lock:
                    acked[key] = resp.header.revision

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(9)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(set(acked.values())), len(acked), "one revision answered for two writes")
        for m in ms:
            got = m.stub("KV").Range(pb.RangeRequest(key=b"conc/", range_end=b"conc0"), timeout=10)
            self.assertEqual({kv.key: kv.mod_revision for kv in got.kvs}, acked, "on " + m.name)


class ForeignDataDirectory(unittest.TestCase):
    def test_member_restarted_on_another_stores_directory_is_that_stores_member(self):
        """The log's member and cluster win over the configured cluster: the
        member started on a directory of another store (same member name)
        is that store's one member, with its data, and on its own directory
        the cluster's member again."""
        cluster = Cluster(3).start()
        try:
            m0, _, m2 = cluster.members
            put(m0, b"mine", b"a")
            other = Store(name="m2").start()
            put(other, b"mine", b"foreign")
            other_ids = [m.ID for m in other.stub("Cluster").MemberList(pb.MemberListRequest(), timeout=30).members]
            other.stop()
            own = m2.state
            m2.kill()
            m2.state = other.state
            m2.start()
            self.assertEqual([kv.value for kv in get(m2, b"mine").kvs], [b"foreign"])
            got = [m.ID for m in m2.stub("Cluster").MemberList(pb.MemberListRequest(), timeout=30).members]
            self.assertEqual(got, other_ids)
            m2.kill()
            # Its own directory serves again, with the cluster's data.
            m2.state = own
            m2.start()
            self.assertEqual([kv.value for kv in get(m2, b"mine").kvs], [b"a"])
        finally:
            cluster.stop()


def remove_grpc(m, member_id):
    reconfigure(lambda: m.stub("Cluster").MemberRemove(pb.MemberRemoveRequest(ID=member_id), timeout=30))


def remove_v2(m, member_id):
    def remove():
        req = urllib.request.Request("http://%s/v2/members/%x" % (m.addr, member_id), method="DELETE")
        with urllib.request.urlopen(req, timeout=30) as resp:
            if resp.status != 204:
                raise AssertionError("DELETE /v2/members answered %d" % resp.status)
    reconfigure(remove)


class MemberRemoval(unittest.TestCase):
    def test_removed_member_stops_and_never_rejoins(self):
        for name, remove in [("grpc", remove_grpc), ("v2", remove_v2)]:
            with self.subTest(name):
                self.removal(remove)

    def removal(self, remove):
        cluster = Cluster(3).start()
        try:
            m0, m1, m2 = cluster.members
            gone = cluster.status(m2).header.member_id
            put(m0, b"before", b"1")
            cl = m0.stub("Cluster")
            remove(m0, gone)
            for m in (m0, m1):
                # Each member lists its own membership: m1 shows the removal
                # once it has applied it, which may be after m0 answered.
                deadline = time.time() + 30
                while True:
                    names = [x.name for x in m.stub("Cluster").MemberList(pb.MemberListRequest(), timeout=5).members]
                    if sorted(names) == ["m0", "m1"] or time.time() > deadline:
                        break
                    time.sleep(0.05)
                self.assertEqual(sorted(names), ["m0", "m1"], "membership seen by " + m.name)
            # The two left form the whole cluster now (electing a leader of
            # their own when the removed member led: a proposal forwarded to
            # it meanwhile is lost, as any to a leader that goes).
            cluster.leader(among=[m0, m1], not_id=gone)
            put(m1, b"after", b"2")
            self.assertEqual([kv.value for kv in get(m0, b"after").kvs], [b"2"])
            # Told by its peers (or by applying its removal), the removed
            # member stops on its own.
            self.assertNotEqual(m2.proc.wait(timeout=90), 0)
            m2.kill()
            self.assertIn("permanently removed", m2.stderr())
            # Started again on its directory it does not come back: it
            # refuses, or stops once its peers answer.
            m2.spawn()
            self.assertNotEqual(m2.proc.wait(timeout=90), 0)
            m2.kill()
            self.assertNotIn("unicorv host ip address", m2.stderr())
            names = [x.name for x in m0.stub("Cluster").MemberList(pb.MemberListRequest(), timeout=5).members]
            self.assertEqual(sorted(names), ["m0", "m1"])
            # Removing it again is refused by the membership.
            with self.assertRaises(grpc.RpcError) as e:
                cl.MemberRemove(pb.MemberRemoveRequest(ID=gone), timeout=30)
            self.assertIn(e.exception.code(), (grpc.StatusCode.NOT_FOUND, grpc.StatusCode.FAILED_PRECONDITION))
            put(m0, b"still", b"3")
        finally:
            cluster.stop()


class MemberAddition(unittest.TestCase):
    def test_added_member_joins_catches_up_and_is_removed(self):
        cluster = Cluster(3).start()
        try:
            m0, m1, m2 = cluster.members
            for i in range(50):
                put(m1, ("early/%02d" % i).encode(), b"v")
            new = Store(name="m3", extra=["hoard.ClusterState=existing"])
            new.initial_cluster = ",".join("%s=%s" % (m.name, m.peer_url) for m in cluster.members + [new])
            resp = reconfigure(lambda: m0.stub("Cluster").MemberAdd(pb.MemberAddRequest(peerURLs=[new.peer_url]),
                                                                    timeout=30))
            self.assertEqual(list(resp.member.peerURLs), [new.peer_url])
            added = resp.member.ID
            # A URL taken by a member is refused.
            with self.assertRaises(grpc.RpcError):
                m0.stub("Cluster").MemberAdd(pb.MemberAddRequest(peerURLs=[new.peer_url]), timeout=30)
            new.start()
            cluster.members.append(new)
            self.assertEqual(cluster.status(new).header.member_id, added)
            # It has the log from the start, and takes part in writes.
            got = new.stub("KV").Range(pb.RangeRequest(key=b"early/", range_end=b"early0"), timeout=10)
            self.assertEqual(len(got.kvs), 50)
            put(new, b"late", b"w")
            for m in cluster.members:
                self.assertEqual([kv.value for kv in get(m, b"late").kvs], [b"w"], "on " + m.name)
                names = [x.name for x in m.stub("Cluster").MemberList(pb.MemberListRequest(), timeout=5).members]
                self.assertEqual(sorted(names), ["m0", "m1", "m2", "m3"], "membership seen by " + m.name)
            remove_grpc(m2, added)
            self.assertNotEqual(new.proc.wait(timeout=90), 0)
            new.kill()
            cluster.leader(among=[m0, m1, m2], not_id=added)
            put(m0, b"after", b"x")
        finally:
            cluster.stop()


class LeaderKill(unittest.TestCase):
    def test_leader_killed_under_load_loses_no_acknowledged_write(self):
        rng = random.Random(SEED)
        print("cluster leader-kill test: seed %d, %d rounds" % (SEED, ROUNDS), flush=True)
        cluster = Cluster(3).start()
        try:
            acked = {}  # key -> (value, revision)
            for rnd in range(ROUNDS):
                self.round(cluster, rnd, rng, acked)
            self.assertGreater(len(acked), ROUNDS)
        finally:
            cluster.stop()

    def round(self, cluster, rnd, rng, acked):
        msg = "round %d (seed %d)" % (rnd, SEED)
        old = cluster.leader()
        old_id = cluster.status(old).header.member_id
        lock = threading.Lock()
        stop = threading.Event()
        round_acked = {}
        after_kill = threading.Event()
        killed = threading.Event()
        # Every writer has its own channel to each member, so a dead member
        # costs it one failed call, and moves on to the next member.
        addrs = [m.addr for m in cluster.members]

        def writer(n):
            chans = [grpc.insecure_channel(a) for a in addrs]
            stubs = [pbg.KVStub(c) for c in chans]
            at = n % len(stubs)
            seq = 0
            try:
                while not stop.is_set():
                    key = ("kill/%d/%d/%d" % (rnd, n, seq)).encode()
                    value = ("%d-%d" % (n, seq)).encode()
                    seq += 1
                    was_killed = killed.is_set()
                    try:
                        resp = stubs[at].Put(pb.PutRequest(key=key, value=value), timeout=3)
                    except grpc.RpcError:
                        at = (at + 1) % len(stubs)
                        continue
                    with lock:
                        round_acked[key] = (value, resp.header.revision)
                    if was_killed:
                        after_kill.set()
            finally:
                for c in chans:
                    c.close()

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(WRITERS)]
        for t in threads:
            t.start()
        try:
            # Some writes first, then the kill at a random moment.
            deadline = time.time() + 30
            want = rng.randint(1, 200)
            while True:
                with lock:
                    if len(round_acked) >= want:
                        break
                self.assertLess(time.time(), deadline, msg + ": no writes before the kill")
                time.sleep(0.01)
            old.kill()
            killed.set()
            survivors = [m for m in cluster.members if m is not old]
            new = cluster.leader(among=survivors, not_id=old_id)
            self.assertIsNot(new, old)
            self.assertTrue(after_kill.wait(60), msg + ": no write acknowledged after the kill")
        finally:
            stop.set()
            for t in threads:
                t.join()
        revs = {}
        for key, (value, rev) in round_acked.items():
            self.assertNotIn(rev, revs, "%s: revision %d answered for %r and %r" % (msg, rev, revs.get(rev), key))
            revs[rev] = key
        acked.update(round_acked)
        old.start()
        for m in cluster.members:
            self.verify(m, acked, "%s on %s" % (msg, m.name))

    def verify(self, m, acked, msg):
        got = m.stub("KV").Range(pb.RangeRequest(key=b"kill/", range_end=b"kill0"), timeout=30)
        have = {kv.key: (kv.value, kv.mod_revision) for kv in got.kvs}
        missing = [k for k in acked if have.get(k) != acked[k]]
        self.assertEqual(missing[:5], [], "%s: %d acknowledged writes missing or changed" % (msg, len(missing)))


if __name__ == "__main__":
    unittest.main()
