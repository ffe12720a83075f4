"""Calls whose token names a log index the store has not applied: their wait
ends with the call, no number of them holds up the store's other calls, and
their places are shared out by the caller's certificate name."""
import os
import subprocess
import tempfile
import threading
import time
import unittest

from hoardproc import Store, grpc, pb, pbg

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

    @staticmethod
    def channel_of(store, name, work):
        """A channel presenting a new certificate of `store`'s authority for `name`."""
        certs = os.path.join(store.state, "certs")
        key, csr, crt, ext = (os.path.join(work, name + e) for e in (".key", ".csr", ".crt", ".ext"))
        subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                        "-subj", "/CN=" + name], check=True, capture_output=True)
        with open(ext, "w") as f:
            f.write("extendedKeyUsage=clientAuth\n")
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(certs, "hoard-ca.crt"),
                        "-CAkey", os.path.join(certs, "hoard-ca.key"), "-CAcreateserial", "-out", crt,
                        "-days", "1", "-extfile", ext], check=True, capture_output=True)

        def read(path):
            with open(path, "rb") as f:
                return f.read()
        creds = grpc.ssl_channel_credentials(read(os.path.join(certs, "hoard-ca.crt")), read(key), read(crt))
        return grpc.secure_channel(store.addr, creds)

    def test_waits_are_shared_out_by_certificate_name(self):
        # Four names fill their share of the waits (an eighth of 64); one
        # more of theirs is refused at once, while a fifth name's wait and
        # the launcher's own (a name the port keeps room for) go on waiting.
        # Before, two waits in all took every place: the rest were refused.
        # An alarm call is not one the port serves itself: it is relayed to
        # the gRPC server, which must count it against its sender, not
        # against the relay's own connection (where the four would share
        # one caller's places and refuse the fifth's).
        # The alarm call answers a refused token as its own error, as it
        # always has.
        for how, service, method, req, refused in [
                ("served by the port", "KV", "Range", pb.RangeRequest(key=b"/tw/k"), INVALID),
                ("relayed", "Maintenance", "Alarm", pb.AlarmRequest(action=pb.AlarmRequest.GET),
                 (grpc.StatusCode.UNKNOWN, "auth: invalid auth token"))]:
            # A store of its own: no other call's waits hold places, the
            # other case's once cancelled among them.
            store = Store(tls=True).start()
            try:
                with self.subTest(how), tempfile.TemporaryDirectory() as work:
                    self.fill_shares(store, work, service, method, req, refused)
            finally:
                rc = store.stop()
                store.remove()
            self.assertEqual(rc, 0)

    def fill_shares(self, store, work, service, method, req, refused):
        """Four names at their share of `store`'s waits, a fifth's and the
        launcher's own wait, each a `method` call; `refused` the ninth's end."""
        share = 8
        near = [("token", self.near_token())]
        kv = store.stub("KV")
        kv.Put(pb.PutRequest(key=b"/tw/k", value=b"v"), timeout=T)
        names = ["waiter-%d" % i for i in range(4)]
        fifth_name = "a-fifth"
        channels = {n: self.channel_of(store, n, work) for n in names + [fifth_name]}
        calls = {n: getattr(getattr(pbg, service + "Stub")(c), method) for n, c in channels.items()}
        own_call = getattr(store.stub(service), method)
        waits = []
        # A wait the store let in ends at its own bound (the request timeout,
        # seven seconds here) at the earliest; a refused one at once. Under
        # load the checks below may come after that bound: what ended then
        # is not counted as refused.
        ended = {}

        def wait(call):
            started = time.monotonic()
            f = call.future(req, timeout=120, metadata=near)
            f.add_done_callback(lambda f: ended.setdefault(id(f), time.monotonic() - started))
            waits.append(f)
            return f

        def refused_early(f):
            return f.done() and ended.get(id(f), 0) < 6

        # One more than its share for the first name: the store may take
        # them in any order, so which one is refused is not known.
        first_done = threading.Event()
        try:
            firsts = [wait(calls[names[0]]) for _ in range(share + 1)]
            for f in firsts:
                f.add_done_callback(lambda f: first_done.set())
            for n in names[1:]:
                for _ in range(share):
                    wait(calls[n])
            fifth = wait(calls[fifth_name])
            own = wait(own_call)
            self.assertTrue(first_done.wait(T), "no call past the first name's share was refused")
            # A round trip of each after the refusal: their waits were
            # taken before, and go on.
            calls[fifth_name](req, timeout=T)
            own_call(req, timeout=T)
            self.assertFalse(refused_early(fifth), "the fifth name's wait was refused")
            self.assertFalse(refused_early(own), "the store's own client's wait was refused")
            refused_firsts = [f for f in firsts if refused_early(f)]
            self.assertEqual(len(refused_firsts), 1, "the first name's calls past its share")
            self.assertEqual((refused_firsts[0].code(), refused_firsts[0].details()), refused)
            self.assertEqual([w for w in waits if refused_early(w) and w not in firsts], [],
                             "a wait within its share ended early")
        finally:
            for w in waits:
                w.cancel()
            for c in channels.values():
                c.close()
        # Cancelled, the waits end with their calls: the store answers.
        self.assertEqual(kv.Range(pb.RangeRequest(key=b"/tw/k"), timeout=T).kvs[0].value, b"v")

    def test_wait_for_a_near_index_ends_with_the_call(self):
        with self.assertRaises(grpc.RpcError) as e:
            self.kv.Range(pb.RangeRequest(key=b"/tw/k"), timeout=1, metadata=[("token", self.near_token())])
        self.assertIn(e.exception.code(), (grpc.StatusCode.UNAUTHENTICATED, grpc.StatusCode.DEADLINE_EXCEEDED))


if __name__ == "__main__":
    unittest.main()
