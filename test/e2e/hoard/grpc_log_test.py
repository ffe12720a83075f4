"""The gRPC platform's own log lines in the real store: asked for at their
most verbose, none reaches the process's output, neither in the platform's
format nor through the store's log."""
import re
import unittest

from hoardproc import Store, pb

T = 10  # seconds per call

# The platform's own line: "D1229 18:32:52.545626477   13073 config.cc:113] ...".
PLATFORM_LINE = re.compile(r"^[DIE]\d{4} \d\d:\d\d:\d\d\.\d+ +\d+ +\S+:\d+\]", re.M)


class GrpcLogTest(unittest.TestCase):
    def test_platform_lines_are_discarded_even_at_debug_verbosity(self):
        store = Store(tls=True, env={"GRPC_VERBOSITY": "DEBUG", "GRPC_TRACE": "http,api"}).start()
        try:
            kv = store.stub("KV")
            kv.Put(pb.PutRequest(key=b"/log/k", value=b"v"), timeout=T)
            self.assertEqual(kv.Range(pb.RangeRequest(key=b"/log/k"), timeout=T).kvs[0].value, b"v")
        finally:
            rc = store.stop()
            err = store.stderr()
            store.remove()
        self.assertEqual(rc, 0)
        self.assertIn("published", err)  # the store's own log is still written
        line = PLATFORM_LINE.search(err)
        self.assertIsNone(line, line and line.group(0))
        self.assertNotIn("] grpc: ", err)


if __name__ == "__main__":
    unittest.main()
