"""The profiling endpoints of the real unicorv binary: on the API server only
for an authenticated caller, on the scheduler and controller manager (with
profiling switched on) over plain HTTP on loopback. A CPU profile taken while
the server works parses as the legacy binary profile format, and its
addresses resolve through the symbol endpoint."""
import glob
import http.client
import struct
import threading
import time
import unittest

from lib.apiproc import Unicorv

T = 60


def parse_profile(data):
    """(period in microseconds, [(count, [pc...])], maps text)."""
    words = lambda at, n: struct.unpack_from("<%dQ" % n, data, at)
    header = words(0, 5)
    assert header[:3] == (0, 3, 0) and header[4] == 0, header
    at, records = 40, []
    while True:
        count, depth = words(at, 2)
        at += 16
        if (count, depth) == (0, 1):
            assert words(at, 1) == (0,)
            at += 8
            break
        records.append((count, list(words(at, depth))))
        at += 8 * depth
    return header[3], records, data[at:].decode()


def thread_states(pid):
    """Each thread of the process: its name, state and what it waits in."""
    rows = []
    for task in sorted(glob.glob("/proc/%d/task/*" % pid)):
        try:
            name = open(task + "/comm").read().strip()
            state = open(task + "/stat").read().rsplit(")", 1)[1].split()[0]
            wchan = open(task + "/wchan").read().strip()
        except OSError:
            continue
        rows.append("%s %s %s %s" % (task.rsplit("/", 1)[1], name, state, wchan))
    return "\n".join(rows)


class ProfilingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start("--extra-config", "scheduler.EnableProfiling=true",
                        "--extra-config", "scheduler.EnableContentionProfiling=true",
                        "--extra-config", "controller-manager.EnableProfiling=true")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def get(self, path, admin=True, method="GET", body=None):
        c = self.u.conn(admin, timeout=T)
        try:
            c.request(method, path, body=body)
            r = c.getresponse()
            return r.status, r.getheader("Content-Type"), r.read()
        finally:
            c.close()

    def test_api_server_serves_them_to_authenticated_callers_only(self):
        for path in ["/debug/pprof", "/debug/pprof/", "/debug/pprof/symbol", "/debug/pprof/profile?seconds=1"]:
            status, _, _ = self.get(path, admin=False)
            self.assertEqual(status, 401, path)
        status, ctype, body = self.get("/debug/pprof/")
        self.assertEqual((status, ctype), (200, "text/html; charset=utf-8"))
        for name in [b"profile", b"symbol", b"trace", b"threads"]:
            self.assertIn(b'href="/debug/pprof/' + name + b'"', body)
        self.assertEqual(self.get("/debug/pprof/symbol")[2], b"num_symbols: 1\n")
        status, _, body = self.get("/debug/pprof/trace?seconds=1")
        self.assertEqual(status, 200)
        self.assertIn(b"# tid samples running sleeping disk other cpu_ms name", body)
        # The profiling paths are not in the index of root paths; the
        # Swagger UI is off unless switched on.
        status, _, body = self.get("/")
        self.assertNotIn(b"pprof", body)
        self.assertNotIn(b"swagger-ui", body)
        self.assertEqual(self.get("/swagger-ui/")[0], 404)

    def busy(self, done):
        """Four clients making new TLS connections until `done`; a client
        that fails fails the test with what the server's threads were doing."""
        errors = []

        def work():
            try:
                while not done.is_set():
                    self.get("/api/v1/namespaces")
            except Exception as e:  # noqa: BLE001 - reported below
                if not errors:
                    errors.append("%r\nthreads:\n%s\nlog:\n%s" % (e, thread_states(self.u.proc.pid), self.u.err_tail()))

        workers = [threading.Thread(target=work) for _ in range(4)]
        for w in workers:
            w.start()
        return workers, errors

    def end_busy(self, done, workers, errors):
        done.set()
        for w in workers:
            w.join()
        self.assertFalse(errors, errors and errors[0])

    def test_cpu_profile_of_a_busy_server_and_its_symbols(self):
        done = threading.Event()
        workers, errors = self.busy(done)
        try:
            status, ctype, data = self.get("/debug/pprof/profile?seconds=2")
        finally:
            self.end_busy(done, workers, errors)
        self.assertEqual((status, ctype), (200, "application/octet-stream"))
        period, records, maps = parse_profile(data)
        self.assertEqual(period, 10000)
        self.assertTrue(records, "no samples while the server was busy")
        self.assertIn("r-xp", maps)
        pcs = sorted({pc for _, stack in records for pc in stack})[:200]
        status, _, body = self.get("/debug/pprof/symbol", method="POST",
                                   body="+".join("%#x" % pc for pc in pcs))
        self.assertEqual(status, 200)
        lines = body.decode().splitlines()
        self.assertTrue(lines, "no address resolved")
        for line in lines:
            addr, _, name = line.partition(" ")
            self.assertIn(int(addr, 16), pcs)
            self.assertTrue(name)

    def test_contention_profile_records_waits_for_locks(self):
        """The scheduler's switch turns the process's recorder on; waits of
        a busy server appear under stacks that resolve to its functions."""
        def sched(method, path, body=None):
            c = http.client.HTTPConnection("127.0.0.1", self.u.sched_port, timeout=T)
            try:
                c.request(method, path, body=body)
                r = c.getresponse()
                return r.status, r.read()
            finally:
                c.close()

        done = threading.Event()
        workers, errors = self.busy(done)
        try:
            deadline = time.monotonic() + T
            while True:
                status, body = sched("GET", "/debug/pprof/block")
                self.assertEqual(status, 200)
                text = body.decode()
                samples = [l for l in text.splitlines() if " @ 0x" in l]
                if samples or time.monotonic() > deadline:
                    break
        finally:
            self.end_busy(done, workers, errors)
        self.assertTrue(text.startswith("--- contention:\ncycles/second=1000000000\nsampling period=1\n"), text[:200])
        self.assertTrue(samples, "no lock wait recorded while the server was busy")
        waited, waits, _, *pcs = samples[0].split()
        self.assertGreater(int(waits), 0)
        self.assertGreaterEqual(int(waited), 0)
        self.assertIn("r-xp", text)  # the maps follow the samples
        status, body = sched("POST", "/debug/pprof/symbol", "+".join(pcs))
        self.assertEqual(status, 200)
        self.assertTrue(body.decode().splitlines(), "no frame of the stack resolved")
        status, body = sched("GET", "/debug/pprof/")
        self.assertIn(b"block profile rate: 1", body)

    def test_scheduler_and_controller_manager_serve_them_on_loopback(self):
        for port in [self.u.sched_port, self.u.cm_port]:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=T)
            try:
                c.request("GET", "/debug/pprof/symbol")
                r = c.getresponse()
                self.assertEqual((r.status, r.read()), (200, b"num_symbols: 1\n"), port)
                c.request("GET", "/debug/pprof/")
                r = c.getresponse()
                self.assertEqual(r.status, 200, port)
                self.assertIn(b"/debug/pprof/profile", r.read())
            finally:
                c.close()


if __name__ == "__main__":
    unittest.main()
