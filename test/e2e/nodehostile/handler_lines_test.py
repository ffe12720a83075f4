"""Ten callers allowed the node agent's port itself (nodes/proxy) leave
thousands of requests waiting for its handlers, on the real unicorv binary
with the pod on the test bed's private engine: runs of a command that never
ends, each holding a handler until the agent's runtime request deadline
(set short here) and the rest queued behind them. Requests wait for the
port's handlers in a line per caller, each line at most a sixteenth of the
queue, a quarter kept for administrators and the cluster's components
(the API server's certificate): so past its line each caller is refused
429, and an eleventh caller's request and the administrator's wait in
theirs and are answered once a handler is free. Before, the queue (4,096)
had no share per caller: the ten filled it, and every other request was
refused 429 at once while the runs held the handlers. (A run now holds no
handler: it waits for its caller's turn on the agent's command pool, each
holding a stream place of its caller's, so past its streams each caller is
refused 429 there and the handlers stay free; run_turns_test shows that.
The other two still get their 200s.)"""
import http.client
import selectors
import socket
import ssl
import tempfile
import threading
import unittest
import urllib.parse

from lib import node, nodebed
from lib.node import BUSYBOX
from lib.wait import until

POD = "runner"
# The agent's deadline for a runtime request, a run's command among them.
DEADLINE = "20s"
FILLERS = ["filler-%d" % i for i in range(10)]
# Each filler's requests: the ten's together more than the agent's handlers
# and its whole queue, each past its line.
REQUESTS = 460
RUN = "/run/default/%s/c?%s" % (POD, urllib.parse.urlencode({"cmd": "sleep 3598"}))


class Flood:
    """`n` connections of one caller, each with one request sent; counts the
    answers' statuses as they come."""

    def __init__(self, port, ctx, path, n, senders=4):
        self.socks, self.statuses = [], {}
        self.lock = threading.Lock()
        self.errors = []
        todo = [n // senders + (1 if i < n % senders else 0) for i in range(senders)]
        threads = [threading.Thread(target=self._send, args=(port, ctx, path, k)) for k in todo]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if self.errors:
            raise AssertionError("sending: %r" % self.errors[:3])
        self.sel = selectors.DefaultSelector()
        self.bufs = {}
        for s in self.socks:
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ)
            self.bufs[s] = b""
        self.stop = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _send(self, port, ctx, path, k):
        for _ in range(k):
            try:
                s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=120),
                                    server_hostname="localhost")
                s.sendall(("POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n" % path).encode())
            except OSError as e:
                with self.lock:
                    self.errors.append(e)
                return
            with self.lock:
                self.socks.append(s)

    def _read(self):
        while not self.stop:
            for key, _ in self.sel.select(timeout=0.5):
                s = key.fileobj
                try:
                    chunk = s.recv(4096)
                except (ssl.SSLWantReadError, BlockingIOError):
                    continue
                except OSError:
                    chunk = b""
                if chunk:
                    self.bufs[s] += chunk
                if not chunk or b"\r\n" in self.bufs[s]:
                    line = self.bufs[s].split(b"\r\n", 1)[0].split()
                    status = int(line[1]) if len(line) > 1 and line[1].isdigit() else 0
                    with self.lock:
                        self.statuses[status] = self.statuses.get(status, 0) + 1
                    self.sel.unregister(s)

    def count(self, status):
        with self.lock:
            return self.statuses.get(status, 0)

    def close(self):
        self.stop = True
        self.reader.join()
        for s in self.socks:
            s.close()


class HandlerLinesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.shared_engine()
        cls.u = node.agent(cls.engine.endpoint)
        cls.work = tempfile.TemporaryDirectory()
        try:
            node.start(cls.u, settings=["RuntimeRequestTimeout.Duration=" + DEADLINE])
            node.running_pod(cls.u, POD, [
                {"name": "c", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sleep", "3600"]}])
            cls.ctxs = node.agent_callers(cls.u, cls.work.name, FILLERS + ["other"])
            # The agent asks the API server, whose authorizer reads bindings
            # through an informer.
            for who in cls.ctxs:
                until("%s allowed on the agent's port" % who, lambda: cls.agent(who, "GET", "/pods")[0] == 200, 120)
        except BaseException:
            cls.u.close()
            cls.work.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.work.cleanup()

    @classmethod
    def agent(cls, who, method, path, timeout=60):
        c = http.client.HTTPSConnection("127.0.0.1", cls.u.corvlet_port, context=cls.ctxs[who], timeout=timeout)
        try:
            c.request(method, path)
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def test_ten_callers_waiting_requests_leave_others_their_turn(self):
        floods = []
        try:
            sent = [threading.Thread(target=lambda who=who: floods.append(
                Flood(self.u.corvlet_port, self.ctxs[who], RUN, REQUESTS))) for who in FILLERS]
            for t in sent:
                t.start()
            for t in sent:
                t.join()
            self.assertEqual(len(floods), len(FILLERS), "a filler's requests were not all sent")
            # Refusals come only once the callers' requests fill what they may.
            until("the callers' requests past their room refused",
                  lambda: sum(f.count(429) for f in floods) >= 256, 120)
            answers = {}

            def ask(who):
                answers[who] = self.agent(who, "GET", "/pods", timeout=180)
            askers = [threading.Thread(target=ask, args=(who,)) for who in ("other", "admin")]
            for t in askers:
                t.start()
            for t in askers:
                t.join()
            for who in ("other", "admin"):
                self.assertEqual(answers[who][0], 200, (who, answers[who][1][:200]))
        finally:
            for f in floods:
                f.close()


if __name__ == "__main__":
    unittest.main()
