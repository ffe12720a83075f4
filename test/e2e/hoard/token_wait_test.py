"""Calls whose token names a log index the store has not applied: their wait
ends with the call, and no number of them holds up the store's other calls."""
import unittest

from hoardproc import Store, grpc, pb

T = 10  # seconds per call that must answer
FAR = "abcdefghijklmnop.1000000000000000"
INVALID = (grpc.StatusCode.UNAUTHENTICATED, "hoardserver: invalid auth token")


class TokenWaitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = Store(tls=True).start()
        cls.kv = cls.store.stub("KV")

    @classmethod
    def tearDownClass(cls):
        rc = cls.store.stop()
        cls.store.remove()
        assert rc == 0, rc

    def near_token(self):
        """A token of an index past the store's log, which this test's few
        entries never reach, but not far past it."""
        return "abcdefghijklmnop.4000"

    def test_many_waiting_calls_leave_the_api_answering(self):
        self.kv.Put(pb.PutRequest(key=b"/tw/k", value=b"v"), timeout=T)
        near = self.near_token()
        # Far more than gRPC has threads to run calls on, for two rounds.
        for _ in range(2):
            calls = [self.kv.Range.future(pb.RangeRequest(key=b"/tw/k"), timeout=1,
                                          metadata=[("token", FAR if i % 2 else near)])
                     for i in range(64)]
            for c in calls:
                with self.assertRaises(grpc.RpcError) as e:
                    c.result()
                self.assertIn(e.exception.code(),
                              (grpc.StatusCode.UNAUTHENTICATED, grpc.StatusCode.DEADLINE_EXCEEDED))
            self.assertEqual(self.kv.Range(pb.RangeRequest(key=b"/tw/k"), timeout=T).kvs[0].value, b"v")
            self.kv.Put(pb.PutRequest(key=b"/tw/k", value=b"v"), timeout=T)

    def test_token_far_past_the_log_is_refused_before_the_deadline(self):
        # The code tells a refusal from a wait that ran into the deadline.
        for call, req in [(self.kv.Range, pb.RangeRequest(key=b"/tw/k")),
                          (self.kv.Range, pb.RangeRequest(key=b"/tw/k", serializable=True)),
                          (self.kv.Put, pb.PutRequest(key=b"/tw/k", value=b"x"))]:
            with self.assertRaises(grpc.RpcError) as e:
                call(req, timeout=120, metadata=[("token", FAR)])
            self.assertEqual((e.exception.code(), e.exception.details()), INVALID, req)

    def test_wait_for_a_near_index_ends_with_the_call(self):
        with self.assertRaises(grpc.RpcError) as e:
            self.kv.Range(pb.RangeRequest(key=b"/tw/k"), timeout=1, metadata=[("token", self.near_token())])
        self.assertIn(e.exception.code(), (grpc.StatusCode.UNAUTHENTICATED, grpc.StatusCode.DEADLINE_EXCEEDED))


if __name__ == "__main__":
    unittest.main()
