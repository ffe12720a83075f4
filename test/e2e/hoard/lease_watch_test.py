"""Leases and watches of the real store, seen by an independent gRPC client."""
import queue
import threading
import time
import unittest

from hoardproc import Store, grpc, pb

T = 10


class Requests:
    """A request iterator for a bidirectional call that the test feeds."""

    def __init__(self):
        self.q = queue.Queue()

    def send(self, req):
        self.q.put(req)

    def close(self):
        self.q.put(None)

    def __iter__(self):
        while True:
            r = self.q.get()
            if r is None:
                return
            yield r


class Stream:
    """One bidirectional call; responses are collected by a reader thread so
    that a test can wait for the next one with a time limit."""

    def __init__(self, method, metadata=None):
        self.reqs = Requests()
        self.call = method(iter(self.reqs), metadata=metadata)
        self.resps = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        try:
            for r in self.call:
                self.resps.put(r)
        except grpc.RpcError as e:
            self.resps.put(e)
        self.resps.put(None)

    def send(self, req):
        self.reqs.send(req)

    def recv(self, timeout=T):
        r = self.resps.get(timeout=timeout)
        if isinstance(r, Exception):
            raise r
        return r

    def assert_silent(self, tc, seconds=0.5):
        try:
            r = self.resps.get(timeout=seconds)
        except queue.Empty:
            return
        tc.fail("unexpected response: %s" % r)

    def cancel(self):
        self.call.cancel()
        self.reqs.close()


class LeaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = Store(tls=True).start()
        cls.kv = cls.store.stub("KV")
        cls.lease = cls.store.stub("Lease")

    @classmethod
    def tearDownClass(cls):
        rc = cls.store.stop()
        cls.store.remove()
        assert rc == 0, rc

    def assertRpcError(self, code, details, fn, req):
        with self.assertRaises(grpc.RpcError) as e:
            fn(req, timeout=T)
        self.assertEqual((e.exception.code(), e.exception.details()), (code, details))

    def test_grant_attach_time_to_live_and_revoke(self):
        g = self.lease.LeaseGrant(pb.LeaseGrantRequest(TTL=60), timeout=T)
        self.assertGreater(g.ID, 0)
        self.assertEqual(g.TTL, 60)
        self.assertEqual(g.error, "")
        for k in (b"/l/a", b"/l/b"):
            self.kv.Put(pb.PutRequest(key=k, value=b"v", lease=g.ID), timeout=T)
        self.assertEqual(self.kv.Range(pb.RangeRequest(key=b"/l/a"), timeout=T).kvs[0].lease, g.ID)
        t = self.lease.LeaseTimeToLive(pb.LeaseTimeToLiveRequest(ID=g.ID, keys=True), timeout=T)
        self.assertEqual((t.ID, t.grantedTTL), (g.ID, 60))
        self.assertTrue(55 <= t.TTL <= 60, t.TTL)
        self.assertEqual(sorted(t.keys), [b"/l/a", b"/l/b"])
        t = self.lease.LeaseTimeToLive(pb.LeaseTimeToLiveRequest(ID=g.ID), timeout=T)
        self.assertEqual(list(t.keys), [])

        before = self.kv.Range(pb.RangeRequest(key=b"/l/a"), timeout=T).header.revision
        r = self.lease.LeaseRevoke(pb.LeaseRevokeRequest(ID=g.ID), timeout=T)
        self.assertGreater(r.header.revision, before)  # the keys' deletion is a change
        self.assertEqual(self.kv.Range(pb.RangeRequest(key=b"/l/", range_end=b"/l0"), timeout=T).count, 0)

        nf = (grpc.StatusCode.NOT_FOUND, "hoardserver: requested lease not found")
        self.assertRpcError(*nf, self.lease.LeaseRevoke, pb.LeaseRevokeRequest(ID=g.ID))
        self.assertRpcError(*nf, self.lease.LeaseTimeToLive, pb.LeaseTimeToLiveRequest(ID=g.ID))
        self.assertRpcError(*nf, self.kv.Put, pb.PutRequest(key=b"/l/c", value=b"v", lease=g.ID))

    def test_grant_with_chosen_id_and_duplicate(self):
        g = self.lease.LeaseGrant(pb.LeaseGrantRequest(TTL=30, ID=4242), timeout=T)
        self.assertEqual(g.ID, 4242)
        self.assertRpcError(grpc.StatusCode.FAILED_PRECONDITION, "hoardserver: lease already exists",
                            self.lease.LeaseGrant, pb.LeaseGrantRequest(TTL=30, ID=4242))
        self.lease.LeaseRevoke(pb.LeaseRevokeRequest(ID=4242), timeout=T)

    def test_a_time_to_live_past_the_clocks_range_is_granted_and_kept(self):
        for ttl in (10 ** 12, 2 ** 63 - 1):
            g = self.lease.LeaseGrant(pb.LeaseGrantRequest(TTL=ttl), timeout=T)
            self.assertEqual(g.TTL, ttl)
            t = self.lease.LeaseTimeToLive(pb.LeaseTimeToLiveRequest(ID=g.ID), timeout=T)
            self.assertEqual(t.grantedTTL, ttl)
            self.assertGreater(t.TTL, 2 ** 32)  # far in the future, not wrapped into the past
            s = Stream(self.lease.LeaseKeepAlive)
            try:
                s.send(pb.LeaseKeepAliveRequest(ID=g.ID))
                self.assertEqual(s.recv().TTL, ttl)
            finally:
                s.cancel()
            self.lease.LeaseRevoke(pb.LeaseRevokeRequest(ID=g.ID), timeout=T)

    def test_keep_alive_stream_renews_and_answers_unknown_leases_with_zero(self):
        g = self.lease.LeaseGrant(pb.LeaseGrantRequest(TTL=20), timeout=T)
        s = Stream(self.lease.LeaseKeepAlive)
        try:
            for lid, ttl in ((g.ID, 20), (987654321, 0), (g.ID, 20)):
                rev = self.kv.Range(pb.RangeRequest(key=b"/any"), timeout=T).header.revision
                s.send(pb.LeaseKeepAliveRequest(ID=lid))
                r = s.recv()
                self.assertEqual((r.ID, r.TTL), (lid, ttl))
                self.assertEqual(r.header.revision, rev)
        finally:
            s.cancel()
        self.lease.LeaseRevoke(pb.LeaseRevokeRequest(ID=g.ID), timeout=T)

    def test_expired_lease_deletes_its_keys(self):
        g = self.lease.LeaseGrant(pb.LeaseGrantRequest(TTL=1), timeout=T)
        self.assertGreaterEqual(g.TTL, 1)
        self.kv.Put(pb.PutRequest(key=b"/exp/k", value=b"v", lease=g.ID), timeout=T)
        deadline = time.time() + g.TTL + 15
        while self.kv.Range(pb.RangeRequest(key=b"/exp/k"), timeout=T).count:
            self.assertLess(time.time(), deadline, "key of an expired lease is still there")
            time.sleep(0.2)
        self.assertRpcError(grpc.StatusCode.NOT_FOUND, "hoardserver: requested lease not found",
                            self.lease.LeaseTimeToLive, pb.LeaseTimeToLiveRequest(ID=g.ID))


class WatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = Store(tls=True).start()
        cls.kv = cls.store.stub("KV")
        cls.watch = cls.store.stub("Watch")

    @classmethod
    def tearDownClass(cls):
        rc = cls.store.stop()
        cls.store.remove()
        assert rc == 0, rc

    def put(self, k, v):
        return self.kv.Put(pb.PutRequest(key=k, value=v), timeout=T).header.revision

    def open(self):
        s = Stream(self.watch.Watch)
        self.addCleanup(s.cancel)
        return s

    def create(self, s, key, **kw):
        s.send(pb.WatchRequest(create_request=pb.WatchCreateRequest(key=key, **kw)))
        r = s.recv()
        self.assertTrue(r.created)
        return r

    def events(self, s, n):
        """The next n events of a stream, with the responses' header revisions."""
        evs, revs = [], []
        while len(evs) < n:
            r = s.recv()
            self.assertFalse(r.canceled, r)
            evs += r.events
            revs.append(r.header.revision)
        return evs, revs

    def test_watch_from_now_range_and_prefix(self):
        s = self.open()
        cur = self.put(b"/w1/x", b"0")
        c = self.create(s, b"/w1/a")
        self.assertFalse(c.canceled)
        self.assertGreaterEqual(c.watch_id, 0)
        self.assertGreaterEqual(c.header.revision, cur)
        c2 = self.create(s, b"/w1/b", range_end=b"/w1/d")
        c3 = self.create(s, b"/w1/", range_end=b"\0")  # every key from /w1/ upward
        self.assertEqual(len({c.watch_id, c2.watch_id, c3.watch_id}), 3)
        r_a = self.put(b"/w1/a", b"1")
        r_c = self.put(b"/w1/c", b"2")
        self.kv.DeleteRange(pb.DeleteRangeRequest(key=b"/w1/a"), timeout=T)
        got = {}
        deadline = time.time() + T
        while sum(len(v) for v in got.values()) < 5:
            self.assertLess(time.time(), deadline)
            r = s.recv()
            got.setdefault(r.watch_id, []).extend((e.type, e.kv.key, e.kv.mod_revision) for e in r.events)
        PUT, DEL = 0, 1
        self.assertEqual(got[c.watch_id][:1], [(PUT, b"/w1/a", r_a)])
        self.assertEqual([e[:2] for e in got[c.watch_id]], [(PUT, b"/w1/a"), (DEL, b"/w1/a")][:len(got[c.watch_id])])
        self.assertEqual(got[c2.watch_id], [(PUT, b"/w1/c", r_c)])
        self.assertEqual([e[:2] for e in got[c3.watch_id]][:2], [(PUT, b"/w1/a"), (PUT, b"/w1/c")])

    def test_watch_from_revision_with_prev_kv_and_filters(self):
        k = b"/w2/k"
        r1 = self.put(k, b"1")
        r2 = self.put(k, b"2")
        self.kv.DeleteRange(pb.DeleteRangeRequest(key=k), timeout=T)
        s = self.open()
        self.create(s, k, start_revision=r1, prev_kv=True)
        evs, _ = self.events(s, 3)
        self.assertEqual([(e.type, e.kv.value, e.kv.mod_revision) for e in evs],
                         [(0, b"1", r1), (0, b"2", r2), (1, b"", r2 + 1)])
        self.assertFalse(evs[0].HasField("prev_kv"))
        self.assertEqual((evs[1].prev_kv.value, evs[2].prev_kv.value), (b"1", b"2"))
        # Filters: NOPUT delivers only the delete; both filters deliver nothing.
        s2 = self.open()
        self.create(s2, k, start_revision=r1, filters=[pb.WatchCreateRequest.NOPUT])
        evs, _ = self.events(s2, 1)
        self.assertEqual([e.type for e in evs], [1])
        s3 = self.open()
        self.create(s3, k, start_revision=r1, filters=[pb.WatchCreateRequest.NOPUT, pb.WatchCreateRequest.NODELETE])
        s3.assert_silent(self)

    def test_watch_below_the_compaction_revision_is_told_so(self):
        k = b"/w3/k"
        revs = [self.put(k, b"%d" % i) for i in range(3)]
        self.kv.Compact(pb.CompactionRequest(revision=revs[1], physical=True), timeout=T)
        s = self.open()
        c = self.create(s, k, start_revision=revs[0])
        r = s.recv()
        self.assertEqual(r.watch_id, c.watch_id)
        self.assertEqual(r.compact_revision, revs[1])
        self.assertEqual(len(r.events), 0)
        # Above the compaction revision the history is still there. (A start
        # at the compaction revision itself is also answered as compacted: the
        # compaction may have removed a deletion made at it.)
        s2 = self.open()
        self.create(s2, k, start_revision=revs[2])
        evs, _ = self.events(s2, 1)
        self.assertEqual([(e.kv.mod_revision, e.kv.value) for e in evs], [(revs[2], b"2")])
        # The previous record is read at the event's revision - 1, which may
        # be the compaction revision itself.
        s3 = self.open()
        self.kv.Compact(pb.CompactionRequest(revision=revs[2], physical=True), timeout=T)
        self.create(s3, k, prev_kv=True)
        rev = self.put(k, b"3")
        evs, _ = self.events(s3, 1)
        self.assertEqual(evs[0].kv.mod_revision, rev)
        self.assertEqual(evs[0].prev_kv.value, b"2")

    def test_cancel_and_refused_creation(self):
        s = self.open()
        c = self.create(s, b"/w4/k")
        s.send(pb.WatchRequest(cancel_request=pb.WatchCancelRequest(watch_id=c.watch_id)))
        r = s.recv()
        self.assertTrue(r.canceled)
        self.assertEqual(r.watch_id, c.watch_id)
        # No events after the cancellation; a second cancel and one for an
        # unknown ID get no answer.
        self.put(b"/w4/k", b"v")
        s.send(pb.WatchRequest(cancel_request=pb.WatchCancelRequest(watch_id=c.watch_id)))
        s.send(pb.WatchRequest(cancel_request=pb.WatchCancelRequest(watch_id=777)))
        s.assert_silent(self)
        # A range whose end sorts before its key: created and canceled, id -1;
        # the call goes on.
        s.send(pb.WatchRequest(create_request=pb.WatchCreateRequest(key=b"b", range_end=b"a")))
        r = s.recv()
        self.assertEqual((r.created, r.canceled, r.watch_id), (True, True, -1))
        c = self.create(s, b"/w4/k")
        rev = self.put(b"/w4/k", b"w")
        evs, _ = self.events(s, 1)
        self.assertEqual(evs[0].kv.mod_revision, rev)

    def test_events_resume_in_order_and_revisions_only_move_forward(self):
        # Many writers; one watch sees every change exactly once, in revision
        # order, and no response's header revision goes back.
        s = self.open()
        self.create(s, b"/w5/", range_end=b"/w50")
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(8) as ex:
            revs = list(ex.map(lambda i: self.put(b"/w5/%d" % (i % 10), b"%d" % i), range(200)))
        evs, hdr = self.events(s, 200)
        self.assertEqual([e.kv.mod_revision for e in evs], sorted(revs))
        self.assertEqual(hdr, sorted(hdr))
        # Resuming from the last revision seen + 1 misses nothing and repeats nothing.
        last = evs[150].kv.mod_revision
        s2 = self.open()
        self.create(s2, b"/w5/", range_end=b"/w50", start_revision=last + 1)
        evs2, _ = self.events(s2, 49)
        self.assertEqual([e.kv.mod_revision for e in evs2], [e.kv.mod_revision for e in evs[151:]])

    def test_client_that_closes_its_sending_side_keeps_receiving(self):
        s = self.open()
        self.create(s, b"/w6/k")
        s.reqs.close()
        rev = self.put(b"/w6/k", b"v")
        evs, _ = self.events(s, 1)
        self.assertEqual(evs[0].kv.mod_revision, rev)


if __name__ == "__main__":
    unittest.main()
