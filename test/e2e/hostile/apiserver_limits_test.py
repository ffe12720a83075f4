"""The API server's limits against one user's streams and an
unauthenticated HTTP/2 peer, on the real unicorv binary (Python's standard
library; HTTP/2 frames written by hand over ssl with ALPN "h2"):

- watches take no in-flight slot: with room for ten requests in flight,
  more watches than that are open and short requests are still served;
- a user holds at most its long-running limit of them at once, one more is
  a 429 that names the user, other users are not held up, and a closed
  stream gives its slot back;
- a client that opens and resets HTTP/2 streams in a loop on many
  connections leaves the process within a bound of threads, and a few
  seconds after it is gone the process is back near where it started."""
import http.client
import os
import socket
import ssl
import struct
import tempfile
import threading
import time
import unittest

from lib.apiproc import Unicorv
from lib.certs import user_context

# Room for the components' own reads beside the test's; the user's streams
# alone are more than that.
IN_FLIGHT = 10
PER_USER = 12
WATCH = "/api/v1/namespaces/default/configmaps?watch=true"


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count for %d" % pid)


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


# GET https://localhost/api: indexed :method GET and :scheme https, :path as a
# literal, :authority as a literal; END_STREAM | END_HEADERS.
def get_headers(stream):
    block = b"\x82\x87\x04\x04/api\x01\x09localhost"
    return frame(0x1, 0x5, stream, block)


def reset(stream):
    return frame(0x3, 0, stream, struct.pack(">I", 8))  # CANCEL


class LimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.u = Unicorv()
        try:
            cls.u.start("--extra-config", "apiserver.GenericServerRunOptions.MaxRequestsInFlight=%d" % IN_FLIGHT,
                        "--extra-config",
                        "apiserver.GenericServerRunOptions.MaxLongRunningRequestsPerUser=%d" % PER_USER)
        except BaseException:
            cls.u.close()
            cls.work.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.work.cleanup()

    def context_for(self, cn, org=None):
        return user_context(self.work.name, cn, self.u.cert("ca.crt"), self.u.cert("ca.key"), org=org)

    def open_watch(self, ctx):
        """A watch held open: (connection, status, body of a refusal)."""
        c = http.client.HTTPSConnection("localhost", self.u.port, context=ctx, timeout=30)
        c.request("GET", WATCH, headers={"Accept": "application/json"})
        r = c.getresponse()
        if r.status != 200:
            body = r.read().decode()
            c.close()
            return None, r.status, body
        return c, 200, ""

    def test_watches_take_no_in_flight_slot_and_each_user_holds_at_most_its_limit(self):
        # The view role lets the users read the namespace's config maps.
        s, b = self.u.request("POST", "/apis/rbac.authorization.cvz.internal/v1beta1/clusterrolebindings", {
            "metadata": {"name": "streamers-view"},
            "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "ClusterRole", "name": "view"},
            "subjects": [{"kind": "User", "name": "streamer"}, {"kind": "User", "name": "other"}]})
        self.assertEqual(s, 201, b)
        streamer, other = self.context_for("streamer"), self.context_for("other")
        # The authorizer reads bindings through an informer.
        deadline = time.time() + 60
        while True:
            c, status, body = self.open_watch(streamer)
            if status == 200:
                break
            self.assertLess(time.time(), deadline, (status, body))
            time.sleep(0.2)
        held = [c]
        for _ in range(PER_USER - 1):
            c, status, body = self.open_watch(streamer)
            self.assertEqual(status, 200, body)
            held.append(c)
        try:
            # More streams than the in-flight limit are open, and short
            # requests pass.
            self.assertGreater(len(held), IN_FLIGHT)
            for _ in range(2 * IN_FLIGHT):
                # The process's own clients share the few slots: a 429 among
                # them is tried again, as Retry-After says; were the watches
                # holding slots, every try would be refused.
                deadline = time.time() + 30
                while True:
                    s, b = self.u.request("GET", "/api/v1/namespaces/default")
                    if s != 429 or time.time() > deadline:
                        break
                    time.sleep(0.2)
                self.assertEqual(s, 200, b)
            _, status, body = self.open_watch(streamer)
            self.assertEqual(status, 429, body)
            self.assertIn('long-running requests (watches, logs, exec, attach, port-forward, proxy) for user '
                          '"streamer": at most %d at once' % PER_USER, body)
            c, status, body = self.open_watch(other)
            self.assertEqual(status, 200, body)
            held.append(c)
            # A closed stream gives its slot back once the server sees it go.
            held.pop(0).close()
            deadline = time.time() + 30
            while True:
                c, status, body = self.open_watch(streamer)
                if status == 200:
                    held.append(c)
                    break
                self.assertEqual(status, 429, body)
                self.assertLess(time.time(), deadline, "the closed watch's slot never came back")
                time.sleep(0.2)
        finally:
            for c in held:
                c.close()

    def test_reset_streams_in_a_loop_leave_threads_bounded_and_gone_soon(self):
        pid = self.u.proc.pid
        before = threads_of(pid)
        stop = threading.Event()
        sent = [0]
        lock = threading.Lock()

        def flood():
            ctx = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
            ctx.set_alpn_protocols(["h2"])
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", self.u.port), timeout=10) as raw:
                        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                            self.assertEqual(s.selected_alpn_protocol(), "h2")
                            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0))
                            stream = 1
                            while not stop.is_set() and stream < (1 << 30):
                                burst = b"".join(get_headers(stream + 2 * i) + reset(stream + 2 * i)
                                                 for i in range(200))
                                stream += 400
                                s.sendall(burst)
                                with lock:
                                    sent[0] += 200
                except (OSError, ssl.SSLError):
                    pass  # the server may end a connection that floods it

        flooders = [threading.Thread(target=flood) for _ in range(16)]
        for t in flooders:
            t.start()
        peak = before
        deadline = time.time() + 10
        try:
            while time.time() < deadline:
                peak = max(peak, threads_of(pid))
                time.sleep(0.05)
        finally:
            stop.set()
            for t in flooders:
                t.join()
        self.assertGreater(sent[0], 10000, "the flood did not get going")
        self.assertLess(peak - before, 400, "threads at the peak: %d, before: %d" % (peak, before))
        # The burst's threads end within seconds of it: the process is back
        # under 300 threads (a few of the handler pool's may stay idle a while).
        deadline = time.time() + 10
        while threads_of(pid) > max(300, before + 30):
            self.assertLess(time.time(), deadline, "threads still at %d, before: %d" % (threads_of(pid), before))
            time.sleep(0.2)
        s, b = self.u.request("GET", "/api/v1/namespaces/default")
        self.assertEqual(s, 200, b)


if __name__ == "__main__":
    unittest.main()
