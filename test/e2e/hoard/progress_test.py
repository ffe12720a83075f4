"""Progress reports of watches that asked for them, against the store with a
short report interval (progress_store.cc; the launcher's interval is ten
minutes)."""
import os
import subprocess
import tempfile
import threading
import time
import unittest

from hoardproc import grpc, pb, pbg, reserve_port
from lease_watch_test import Stream

BIN = os.environ.get("PROGRESS_STORE_BIN", os.path.join(os.path.dirname(__file__),
                                                        "../../../build/test/e2e/hoard/hoard_e2e_progress_store"))
INTERVAL_MS = 300
T = 10


class ProgressTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="unicorv-hoard-progress-")
        port = reserve_port()
        self.proc = subprocess.Popen([BIN, self.dir, str(port), str(reserve_port()), str(reserve_port()), str(INTERVAL_MS)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        while True:  # the store logs to stdout too
            line = self.proc.stdout.readline()
            self.assertTrue(line, "the store ended before it was ready")
            if line.strip() == "ready":
                break
        # Keep reading, so that the store never blocks on a full pipe.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % port)
        self.kv = pbg.KVStub(self.channel)
        self.watch = pbg.WatchStub(self.channel)
        for _ in range(100):  # the services may answer "not capable" for a moment
            try:
                self.kv.Range(pb.RangeRequest(key=b"/"), timeout=T)
                break
            except grpc.RpcError:
                time.sleep(0.05)

    def tearDown(self):
        self.channel.close()
        self.proc.terminate()
        self.assertEqual(self.proc.wait(timeout=30), 0)
        self.proc.stdout.close()
        subprocess.run(["rm", "-rf", self.dir])

    def test_progress_reports_only_for_idle_watches_that_asked(self):
        rev = self.kv.Put(pb.PutRequest(key=b"/p/k", value=b"v"), timeout=T).header.revision
        s = Stream(self.watch.Watch)
        self.addCleanup(s.cancel)
        s.send(pb.WatchRequest(create_request=pb.WatchCreateRequest(key=b"/p/k", progress_notify=True)))
        asked = s.recv().watch_id
        s.send(pb.WatchRequest(create_request=pb.WatchCreateRequest(key=b"/p/other")))
        quiet = s.recv().watch_id
        # Idle: a report without events carrying the current revision, for
        # the watch that asked only.
        r = s.recv(timeout=T)
        self.assertEqual((r.watch_id, len(r.events), r.header.revision), (asked, 0, rev))
        r = s.recv(timeout=T)
        self.assertEqual(r.watch_id, asked)
        self.assertNotEqual(r.watch_id, quiet)
        # Reports follow the store's revision and never go back.
        rev2 = self.kv.Put(pb.PutRequest(key=b"/p/unwatched", value=b"v"), timeout=T).header.revision
        seen = []
        deadline = time.time() + T
        while not seen or seen[-1] < rev2:
            self.assertLess(time.time(), deadline)
            r = s.recv(timeout=T)
            self.assertEqual((r.watch_id, len(r.events)), (asked, 0))
            seen.append(r.header.revision)
        self.assertEqual(seen, sorted(seen))

    def test_events_postpone_the_next_report(self):
        s = Stream(self.watch.Watch)
        self.addCleanup(s.cancel)
        s.send(pb.WatchRequest(create_request=pb.WatchCreateRequest(key=b"/p/k", progress_notify=True)))
        s.recv()
        s.recv(timeout=T)  # the first report: the ticks have started
        # Events keep arriving faster than the interval: no report between them.
        # A busy machine may hold one write for longer than that, so a report
        # is wrong only where a whole interval cannot have passed between the
        # two events around it: the first was sent after its write began, the
        # second before it came here.
        interval = INTERVAL_MS / 1000.0
        stop_at = time.time() + 4 * interval
        prev_began = None
        while time.time() < stop_at:
            began = time.time()
            rev = self.kv.Put(pb.PutRequest(key=b"/p/k", value=b"v"), timeout=T).header.revision
            r = s.recv(timeout=T)
            reported = False
            while not r.events:
                reported = True
                r = s.recv(timeout=T)
            if reported and prev_began is not None:
                self.assertGreater(time.time() - prev_began, interval, "a report came between events")
            self.assertEqual([e.kv.mod_revision for e in r.events], [rev])
            prev_began = began
            time.sleep(interval / 4)


if __name__ == "__main__":
    unittest.main()
