"""Calls whose token names a log index the store has not applied: their wait
ends with the call, no number of them holds up the store's other calls, and
their places are shared out by the caller's certificate name."""
import os
import subprocess
import tempfile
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

    def channel_of(self, name, work):
        """A channel presenting a new certificate of the store's authority for `name`."""
        certs = os.path.join(self.store.state, "certs")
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
        return grpc.secure_channel(self.store.addr, creds)

    def test_waits_are_shared_out_by_certificate_name(self):
        # Four names fill their share of the waits (an eighth of 64); one
        # more of theirs is refused at once, while a fifth name's wait and
        # the launcher's own (a name the port keeps room for) go on waiting.
        # Before, two waits in all took every place: the rest were refused.
        # An alarm call is not one the port serves itself: it is relayed to
        # the gRPC server, which must count it against its sender, not
        # against the relay's own connection (where the four would share
        # one caller's places and refuse the fifth's).
        share = 8
        self.kv.Put(pb.PutRequest(key=b"/tw/k", value=b"v"), timeout=T)
        near = [("token", self.near_token())]
        # The alarm call answers a refused token as its own error, as it
        # always has.
        for how, service, method, req, refused in [
                ("served by the port", "KV", "Range", pb.RangeRequest(key=b"/tw/k"), INVALID),
                ("relayed", "Maintenance", "Alarm", pb.AlarmRequest(action=pb.AlarmRequest.GET),
                 (grpc.StatusCode.UNKNOWN, "auth: invalid auth token"))]:
            with self.subTest(how), tempfile.TemporaryDirectory() as work:
                # Names of their own: the places of the other calls' waits
                # need not be given back yet.
                names = ["%s-waiter-%d" % (how[0], i) for i in range(4)]
                fifth_name = how[0] + "-fifth"
                channels = {n: self.channel_of(n, work) for n in names + [fifth_name]}
                calls = {n: getattr(getattr(pbg, service + "Stub")(c), method) for n, c in channels.items()}
                own_call = getattr(self.store.stub(service), method)
                waits = []
                try:
                    for n in names:
                        waits += [calls[n].future(req, timeout=120, metadata=near) for _ in range(share)]
                    fifth = calls[fifth_name].future(req, timeout=120, metadata=near)
                    own = own_call.future(req, timeout=120, metadata=near)
                    waits += [fifth, own]
                    with self.assertRaises(grpc.RpcError) as e:
                        calls[names[0]](req, timeout=T, metadata=near)
                    self.assertEqual((e.exception.code(), e.exception.details()), refused)
                    # A round trip of each after the refusal: their waits were
                    # taken before, and go on.
                    calls[fifth_name](req, timeout=T)
                    own_call(req, timeout=T)
                    self.assertFalse(fifth.done(), "the fifth name's wait was refused")
                    self.assertFalse(own.done(), "the store's own client's wait was refused")
                    self.assertEqual([w for w in waits if w.done()], [], "a wait within its share ended early")
                finally:
                    for w in waits:
                        w.cancel()
                    for c in channels.values():
                        c.close()
                # Cancelled, the waits end with their calls: the store answers.
                self.assertEqual(self.kv.Range(pb.RangeRequest(key=b"/tw/k"), timeout=T).kvs[0].value, b"v")

    def test_wait_for_a_near_index_ends_with_the_call(self):
        with self.assertRaises(grpc.RpcError) as e:
            self.kv.Range(pb.RangeRequest(key=b"/tw/k"), timeout=1, metadata=[("token", self.near_token())])
        self.assertIn(e.exception.code(), (grpc.StatusCode.UNAUTHENTICATED, grpc.StatusCode.DEADLINE_EXCEEDED))


if __name__ == "__main__":
    unittest.main()
