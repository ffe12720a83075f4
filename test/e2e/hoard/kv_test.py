"""The KV service of the real store, seen by an independent gRPC client:
ranges, puts, deletes, transactions, compaction and the request limits."""
import unittest

from hoardproc import Store, grpc, pb

T = 10  # seconds per call


class KVTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = Store(tls=True).start()
        cls.kv = cls.store.stub("KV")

    @classmethod
    def tearDownClass(cls):
        rc = cls.store.stop()
        cls.store.remove()
        assert rc == 0, rc

    def put(self, key, value, **kw):
        return self.kv.Put(pb.PutRequest(key=key, value=value, **kw), timeout=T)

    def range(self, key, **kw):
        return self.kv.Range(pb.RangeRequest(key=key, **kw), timeout=T)

    def assertRpcError(self, code, details, fn, *args, **kw):
        with self.assertRaises(grpc.RpcError) as e:
            fn(*args, timeout=T, **kw)
        self.assertEqual(e.exception.code(), code)
        self.assertEqual(e.exception.details(), details)

    def fill(self, prefix, items):
        """Puts (suffix, value) pairs in order; answers {suffix: revision}."""
        return {k: self.put(prefix + k, v).header.revision for k, v in items}

    def test_put_answers_increasing_revisions_and_previous_record(self):
        r1 = self.put(b"/p/a", b"1")
        self.assertFalse(r1.HasField("prev_kv"))
        r2 = self.put(b"/p/a", b"2", prev_kv=True)
        self.assertEqual(r2.header.revision, r1.header.revision + 1)
        self.assertEqual(r2.prev_kv.value, b"1")
        self.assertEqual(r2.prev_kv.mod_revision, r1.header.revision)
        got = self.range(b"/p/a").kvs[0]
        self.assertEqual((got.value, got.version, got.create_revision, got.mod_revision),
                         (b"2", 2, r1.header.revision, r2.header.revision))
        h = r2.header
        self.assertNotEqual(h.cluster_id, 0)
        self.assertNotEqual(h.member_id, 0)
        self.assertGreater(h.raft_term, 0)

    def test_range_limit_count_keys_only_and_range_ends(self):
        p = b"/r1/"
        self.fill(p, [(b"%d" % i, b"v%d" % i) for i in range(5)])
        end = b"/r10"  # just past the prefix
        r = self.range(p, range_end=end, limit=2)
        self.assertEqual([kv.key for kv in r.kvs], [p + b"0", p + b"1"])
        self.assertTrue(r.more)
        self.assertEqual(r.count, 5)
        r = self.range(p, range_end=end, limit=5)
        self.assertFalse(r.more)
        # The largest limit a client can send, and a negative one: no limit.
        for limit in (2 ** 63 - 1, -3):
            r = self.range(p, range_end=end, limit=limit)
            self.assertEqual((len(r.kvs), r.more), (5, False), limit)
        r = self.range(p, range_end=end, count_only=True)
        self.assertEqual((len(r.kvs), r.count), (0, 5))
        r = self.range(p, range_end=end, keys_only=True)
        self.assertEqual([kv.value for kv in r.kvs], [b""] * 5)
        self.assertEqual(r.kvs[4].key, p + b"4")
        # No range end: the one key. The single zero byte, or an end sent
        # empty: every key from the key upward.
        self.assertEqual([kv.key for kv in self.range(p + b"2").kvs], [p + b"2"])
        for upward in (b"\0", b""):
            keys = [kv.key for kv in self.range(p + b"3", range_end=upward).kvs]
            self.assertEqual(keys[:2], [p + b"3", p + b"4"], upward)
            self.assertTrue(all(k >= p + b"3" for k in keys))
        # Empty key with "\0" end: the whole key space.
        self.assertGreaterEqual(self.range(b"\0", range_end=b"\0", count_only=True).count, 5)
        # An end that does not sort after the key finds nothing.
        self.assertEqual(self.range(p + b"3", range_end=p + b"1").count, 0)
        # Serializable reads see the same data.
        self.assertEqual(self.range(p, range_end=end, serializable=True).count, 5)

    def test_range_sort_every_target_and_order(self):
        p = b"/s/"
        # Key order a<b<c; values, versions and revisions each order them
        # differently so that every target is told apart.
        self.put(p + b"b", b"x")      # created first
        self.put(p + b"c", b"z")
        self.put(p + b"a", b"y")
        self.put(p + b"c", b"z")      # c: version 2
        self.put(p + b"c", b"z")      # c: version 3
        self.put(p + b"b", b"x")      # b: version 2, modified last
        end = b"/s0"
        KEY, VERSION, CREATE, MOD, VALUE = (pb.RangeRequest.KEY, pb.RangeRequest.VERSION, pb.RangeRequest.CREATE,
                                            pb.RangeRequest.MOD, pb.RangeRequest.VALUE)
        NONE, ASC, DESC = pb.RangeRequest.NONE, pb.RangeRequest.ASCEND, pb.RangeRequest.DESCEND
        cases = [
            (KEY, NONE, b"abc"), (KEY, ASC, b"abc"), (KEY, DESC, b"cba"),
            (VERSION, ASC, b"abc"), (VERSION, DESC, b"cba"), (VERSION, NONE, b"abc"),
            (CREATE, ASC, b"bca"), (CREATE, DESC, b"acb"), (CREATE, NONE, b"bca"),
            (MOD, ASC, b"acb"), (MOD, DESC, b"bca"),
            (VALUE, ASC, b"bac"), (VALUE, DESC, b"cab"),
        ]
        for target, order, want in cases:
            with self.subTest(target=target, order=order):
                r = self.range(p, range_end=end, sort_target=target, sort_order=order)
                self.assertEqual(b"".join(kv.key[-1:] for kv in r.kvs), want)
        # Keys only still sorts by the values it does not return.
        r = self.range(p, range_end=end, sort_target=VALUE, sort_order=DESC, keys_only=True)
        self.assertEqual(b"".join(kv.key[-1:] for kv in r.kvs), b"cab")
        # A limit with a sort applies after sorting.
        r = self.range(p, range_end=end, sort_target=KEY, sort_order=DESC, limit=1)
        self.assertEqual([kv.key for kv in r.kvs], [p + b"c"])
        self.assertTrue(r.more)

    def test_range_revision_bounds_and_history(self):
        p = b"/h/"
        revs = self.fill(p, [(b"a", b"1"), (b"b", b"1"), (b"c", b"1")])
        r_a2 = self.put(p + b"a", b"2").header.revision
        end = b"/h0"

        def keys(**kw):
            return b"".join(kv.key[-1:] for kv in self.range(p, range_end=end, **kw).kvs)

        self.assertEqual(keys(min_mod_revision=revs[b"c"]), b"ac")
        self.assertEqual(keys(max_mod_revision=revs[b"c"]), b"bc")
        self.assertEqual(keys(min_create_revision=revs[b"b"]), b"bc")
        self.assertEqual(keys(max_create_revision=revs[b"b"]), b"ab")
        r = self.range(p, range_end=end, min_mod_revision=r_a2 + 1)
        self.assertEqual((len(r.kvs), r.count), (0, 3))  # count is before the filter
        # Reading at a past revision sees the old value; the header still
        # carries the current revision.
        old = self.range(p + b"a", revision=revs[b"a"])
        self.assertEqual(old.kvs[0].value, b"1")
        self.assertGreaterEqual(old.header.revision, r_a2)
        self.assertEqual(self.range(p + b"b", revision=revs[b"a"]).count, 0)

    def test_empty_key_and_future_revision_are_refused(self):
        for fn, req in ((self.kv.Range, pb.RangeRequest()), (self.kv.Put, pb.PutRequest(value=b"v")),
                        (self.kv.DeleteRange, pb.DeleteRangeRequest())):
            with self.subTest(fn=fn):
                self.assertRpcError(grpc.StatusCode.INVALID_ARGUMENT, "hoardserver: key is not provided", fn, req)
        rev = self.put(b"/f", b"v").header.revision
        self.assertRpcError(grpc.StatusCode.OUT_OF_RANGE, "hoardserver: mvcc: required revision is a future revision",
                            self.kv.Range, pb.RangeRequest(key=b"/f", revision=rev + 1000))

    def test_delete_range_with_previous_records(self):
        p = b"/d/"
        revs = self.fill(p, [(b"a", b"1"), (b"b", b"2"), (b"c", b"3"), (b"d", b"4")])
        r = self.kv.DeleteRange(pb.DeleteRangeRequest(key=p + b"b", range_end=p + b"d", prev_kv=True), timeout=T)
        self.assertEqual(r.deleted, 2)
        self.assertEqual([(kv.key, kv.value, kv.mod_revision) for kv in r.prev_kvs],
                         [(p + b"b", b"2", revs[b"b"]), (p + b"c", b"3", revs[b"c"])])
        self.assertGreater(r.header.revision, revs[b"d"])
        r = self.kv.DeleteRange(pb.DeleteRangeRequest(key=p + b"a"), timeout=T)
        self.assertEqual((r.deleted, len(r.prev_kvs)), (1, 0))
        # Nothing left to delete: no new revision.
        r2 = self.kv.DeleteRange(pb.DeleteRangeRequest(key=p + b"a"), timeout=T)
        self.assertEqual(r2.deleted, 0)
        self.assertEqual(r2.header.revision, r.header.revision)
        r = self.kv.DeleteRange(pb.DeleteRangeRequest(key=p, range_end=b"\0", prev_kv=True), timeout=T)
        self.assertIn(p + b"d", [kv.key for kv in r.prev_kvs])
        self.assertEqual(self.range(p, range_end=b"/d0").count, 0)

    def txn(self, compare=(), success=(), failure=()):
        return self.kv.Txn(pb.TxnRequest(compare=list(compare), success=list(success), failure=list(failure)),
                           timeout=T)

    @staticmethod
    def op_put(key, value):
        return pb.RequestOp(request_put=pb.PutRequest(key=key, value=value))

    @staticmethod
    def op_range(key, **kw):
        return pb.RequestOp(request_range=pb.RangeRequest(key=key, **kw))

    @staticmethod
    def op_delete(key, **kw):
        return pb.RequestOp(request_delete_range=pb.DeleteRangeRequest(key=key, **kw))

    def test_txn_compares_every_target_and_result(self):
        k = b"/t/k"
        r1 = self.put(k, b"m").header.revision
        r2 = self.put(k, b"m").header.revision  # version 2, created r1, modified r2
        C = pb.Compare
        cases = [
            # (target, result, operand field, operand, holds)
            (C.VERSION, C.EQUAL, "version", 2, True), (C.VERSION, C.GREATER, "version", 1, True),
            (C.VERSION, C.LESS, "version", 2, False), (C.VERSION, C.NOT_EQUAL, "version", 2, False),
            (C.CREATE, C.EQUAL, "create_revision", r1, True), (C.CREATE, C.LESS, "create_revision", r2, True),
            (C.CREATE, C.GREATER, "create_revision", r1, False),
            (C.MOD, C.EQUAL, "mod_revision", r2, True), (C.MOD, C.GREATER, "mod_revision", r1, True),
            (C.MOD, C.LESS, "mod_revision", r2, False), (C.MOD, C.NOT_EQUAL, "mod_revision", r1, True),
            (C.VALUE, C.EQUAL, "value", b"m", True), (C.VALUE, C.GREATER, "value", b"a", True),
            (C.VALUE, C.LESS, "value", b"z", True), (C.VALUE, C.NOT_EQUAL, "value", b"m", False),
            (C.VALUE, C.LESS, "value", b"m", False),
        ]
        for target, result, field, operand, holds in cases:
            with self.subTest(target=target, result=result, operand=operand):
                cmp = C(key=k, target=target, result=result, **{field: operand})
                r = self.txn([cmp], [self.op_range(k)], [self.op_range(k, count_only=True)])
                self.assertEqual(r.succeeded, holds)
                self.assertEqual(len(r.responses), 1)
                # The chosen list ran: success holds the value, failure only a count.
                rr = r.responses[0].response_range
                self.assertEqual(len(rr.kvs), 1 if holds else 0)
                self.assertEqual(rr.count, 1)
        # A missing key: VALUE never holds; VERSION 0 does.
        missing = b"/t/missing"
        self.assertFalse(self.txn([C(key=missing, target=C.VALUE, result=C.NOT_EQUAL, value=b"x")]).succeeded)
        self.assertTrue(self.txn([C(key=missing, target=C.VERSION, result=C.EQUAL, version=0)]).succeeded)
        # Compares stop at the first that fails.
        self.assertFalse(self.txn([C(key=k, target=C.VERSION, result=C.EQUAL, version=2),
                                   C(key=k, target=C.VERSION, result=C.EQUAL, version=9)]).succeeded)

    def test_txn_operations_see_each_other_and_commit_together(self):
        p = b"/tx/"
        self.put(p + b"gone", b"1")
        r = self.txn([], [self.op_put(p + b"a", b"new"), self.op_range(p + b"a"),
                          self.op_delete(p + b"gone", prev_kv=True), self.op_range(p, range_end=b"/tx0")])
        self.assertTrue(r.succeeded)  # no compares
        put, rng, dele, rng_all = (x.WhichOneof("response") for x in r.responses)
        self.assertEqual((put, rng, dele, rng_all),
                         ("response_put", "response_range", "response_delete_range", "response_range"))
        self.assertEqual(r.responses[1].response_range.kvs[0].value, b"new")
        self.assertEqual(r.responses[2].response_delete_range.prev_kvs[0].value, b"1")
        self.assertEqual([kv.key for kv in r.responses[3].response_range.kvs], [p + b"a"])
        # One revision for the whole transaction.
        rev = r.header.revision
        self.assertEqual(self.range(p + b"a").kvs[0].mod_revision, rev)
        self.assertEqual(r.responses[0].response_put.header.revision, rev)
        # A read-only transaction at a past revision.
        r = self.txn([], [self.op_range(p + b"gone", revision=rev - 1)])
        self.assertEqual(r.responses[0].response_range.kvs[0].value, b"1")

    def test_txn_create_if_absent_lets_exactly_one_writer_win(self):
        from concurrent.futures import ThreadPoolExecutor
        C = pb.Compare
        k = b"/race/key"

        def attempt(i):
            return self.txn([C(key=k, target=C.CREATE, result=C.EQUAL, create_revision=0)],
                            [self.op_put(k, b"%d" % i)], [self.op_range(k)]).succeeded

        with ThreadPoolExecutor(16) as ex:
            wins = list(ex.map(attempt, range(32)))
        self.assertEqual(wins.count(True), 1)
        self.assertEqual(self.range(k).kvs[0].value, b"%d" % wins.index(True))

    def test_txn_request_checks(self):
        C = pb.Compare
        bad = grpc.StatusCode.INVALID_ARGUMENT
        many = "hoardserver: too many operations in txn request"
        dup = "hoardserver: duplicate key given in txn request"
        cmp = C(key=b"/c", target=C.VERSION, result=C.EQUAL, version=0)
        rng = self.op_range(b"/c")
        self.assertTrue(self.txn([cmp] * 128).succeeded)
        cases = [
            (many, [cmp] * 129, [], []),
            (many, [], [rng] * 129, []),
            (many, [], [], [rng] * 129),
            ("hoardserver: key is not provided", [C(key=b"")], [], []),
            ("hoardserver: key is not provided", [], [self.op_put(b"", b"v")], []),
            (dup, [], [self.op_put(b"/c/a", b"1"), self.op_put(b"/c/a", b"2")], []),
            (dup, [], [self.op_put(b"/c/b", b"1"), self.op_delete(b"/c/a", range_end=b"/c/c")], []),
            (dup, [], [self.op_put(b"/c/b", b"1"), self.op_delete(b"/c/b")], []),
        ]
        for details, c, s, f in cases:
            with self.subTest(details=details, n=(len(c), len(s), len(f))):
                self.assertRpcError(bad, details, self.kv.Txn, pb.TxnRequest(compare=c, success=s, failure=f))
        # Allowed: the same key in both lists; disjoint put and delete;
        # overlapping deletes.
        self.txn([], [self.op_put(b"/c/a", b"1")], [self.op_put(b"/c/a", b"2")])
        self.txn([], [self.op_put(b"/c/b", b"1"), self.op_delete(b"/c/c", range_end=b"/c/d")])
        self.txn([], [self.op_delete(b"/c/a", range_end=b"/c/c"), self.op_delete(b"/c/b", range_end=b"/c/d")])

    def test_txn_with_missing_lease_changes_nothing(self):
        k = b"/tl/k"
        bad_put = pb.RequestOp(request_put=pb.PutRequest(key=k, value=b"v", lease=0x7777))
        self.assertRpcError(grpc.StatusCode.NOT_FOUND, "hoardserver: requested lease not found", self.kv.Txn,
                            pb.TxnRequest(success=[self.op_put(b"/tl/other", b"1"), bad_put]))
        self.assertEqual(self.range(b"/tl/", range_end=b"/tl0").count, 0)
        # The same put in the list not taken has no effect.
        C = pb.Compare
        r = self.txn([C(key=k, target=C.VERSION, result=C.EQUAL, version=0)],
                     [self.op_put(b"/tl/other", b"1")], [bad_put])
        self.assertTrue(r.succeeded)

    def test_compaction_and_its_errors(self):
        k = b"/cmp/k"
        revs = [self.put(k, b"%d" % i).header.revision for i in range(4)]
        r = self.kv.Compact(pb.CompactionRequest(revision=revs[2], physical=True), timeout=T)
        self.assertGreaterEqual(r.header.revision, revs[3])  # the current revision, not the compacted one
        compacted = "hoardserver: mvcc: required revision has been compacted"
        future = "hoardserver: mvcc: required revision is a future revision"
        oor = grpc.StatusCode.OUT_OF_RANGE
        self.assertRpcError(oor, compacted, self.kv.Range, pb.RangeRequest(key=k, revision=revs[1]))
        self.assertRpcError(oor, compacted, self.kv.Txn,
                            pb.TxnRequest(success=[self.op_range(k, revision=revs[1])]))
        self.assertRpcError(oor, future, self.kv.Txn,
                            pb.TxnRequest(success=[self.op_range(k, revision=revs[3] + 1000)]))
        # At the compaction revision itself the record is still there.
        self.assertEqual(self.range(k, revision=revs[2]).kvs[0].value, b"2")
        self.assertRpcError(oor, compacted, self.kv.Compact, pb.CompactionRequest(revision=revs[2]))
        self.assertRpcError(oor, compacted, self.kv.Compact, pb.CompactionRequest(revision=revs[0]))
        self.assertRpcError(oor, future, self.kv.Compact, pb.CompactionRequest(revision=revs[3] + 1000))
        self.kv.Compact(pb.CompactionRequest(revision=revs[3]), timeout=T)
        self.assertEqual(self.range(k).kvs[0].value, b"3")

    def test_large_writes_are_answered(self):
        # Requests that span many transport reads must be answered as promptly
        # as small ones (the connection must not stall between reads).
        for i in range(12):
            n = (100000, 500000, 1000000)[i % 3]
            rev = self.put(b"/large/%d" % i, b"x" * n).header.revision
            self.assertEqual(self.range(b"/large/%d" % i).kvs[0].mod_revision, rev)

    def test_request_size_limit(self):
        limit = 1572864
        self.assertRpcError(grpc.StatusCode.INVALID_ARGUMENT, "hoardserver: request is too large",
                            self.kv.Put, pb.PutRequest(key=b"/big", value=b"x" * limit))
        # Well below the limit passes.
        self.put(b"/big", b"x" * (limit - 4096))
        self.assertEqual(len(self.range(b"/big").kvs[0].value), limit - 4096)


if __name__ == "__main__":
    unittest.main()
