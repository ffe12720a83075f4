"""The store client's call counters on the real binary's /metrics: the API
server's watches on the store are gRPC streams of its store client, counted
by method with their messages."""
import re
import unittest

from lib.apiproc import Unicorv


class StoreClientMetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def metrics(self):
        c = self.u.conn()
        try:
            c.request("GET", "/metrics")
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            return r.read().decode()
        finally:
            c.close()

    def series(self, text, name, **labels):
        want = ",".join('%s="%s"' % (k, labels[k]) for k in sorted(labels))
        m = re.search(r"(?m)^%s\{%s\} (\S+)$" % (re.escape(name), re.escape(want)), text)
        return float(m.group(1)) if m else None

    def test_the_store_watches_are_counted(self):
        text = self.metrics()
        watch = {"grpc_type": "bidi_stream", "grpc_service": "hoardserverpb.Watch", "grpc_method": "Watch"}
        started = self.series(text, "grpc_client_started_total", **watch)
        self.assertIsNotNone(started, "no store watch counted")
        self.assertGreaterEqual(started, 1)
        # Every watch stream carries at least its create request.
        self.assertGreaterEqual(self.series(text, "grpc_client_msg_sent_total", **watch), started)
        for name in ("grpc_client_started_total", "grpc_client_handled_total", "grpc_client_msg_sent_total",
                     "grpc_client_msg_received_total"):
            self.assertRegex(text, r"(?m)^# TYPE %s counter$" % name)


if __name__ == "__main__":
    unittest.main()
