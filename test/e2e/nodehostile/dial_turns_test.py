"""Four users with the edit role each open twelve SPDY port forwards through
the API server, each with one pair of streams to a port of a pod on the
test bed's private engine whose listener was stopped (SIGSTOP): once its
backlog is full, the kernel drops every further connection's SYN, so the
node agent's dial of the port waits. A session's pairs are taken, and its
ports dialled, by a task on a small pool whose threads are shared out by
whom the session is for (an eighth of them a user, a quarter kept for
administrators and the cluster's own components). Meanwhile a fifth
user's and the administrator's forwards to the pod's web server are
answered before any of the four users' dials has ended, and those end at
the dial's time-out with its error on their pairs' error streams. Before,
the pool was one line: the four users' dials held all its threads and
every other user's port forward waited behind them, for the kernel's SYN
retries (some two minutes a dial).

The same four users' WebSocket port forwards, eight sessions each naming
the stopped port three times, leave the agent's handlers at once: their
ports are dialled on the same turns, so the handler threads hardly grow,
the fifth user's and the administrator's WebSocket forwards are answered
before any of those dials ended, and each port's error still comes on its
error channel after the ports' announcements. Before, each session dialled
its ports on its handler thread, one after another, and held it meanwhile
(up to ten seconds a port): the handlers grew by one a session.

Administrators and the cluster's components hold the pool's threads as
one, so the administrator's own stalled sessions, more of them than the
pool has threads, are the hardest case: a dial holds no thread while its
connect is under way, so a fifth user's forward, over either transport,
is still answered before any of those dials ended. Before, each such dial
held a pool thread until its time-out, and every other user's forward
waited for the first of them."""
import sys
import threading
import unittest

from lib import bigmaps, node, streaming, threads
from lib.node import BUSYBOX
from lib.wait import until
from session_threads_test import BINARY, Reader, send

POD = "stalled"
WEB_PORT = 8080
STALLED_PORT = 9090
USERS = ["dialler-%d" % i for i in range(4)]
SESSIONS = 12
FORWARD = "/api/v1/namespaces/default/pods/%s/portforward" % POD
WS_SESSIONS = 8  # a user's
WS_PORTS = 3  # a session's, each the stopped listener's
RESERVED_SESSIONS = 24  # the administrator's, past the pool's 8 threads and the listener's backlog
# The listener stops once it listens, then says so for the readiness probe.
STALL = ("httpd -f -p %d -h /etc & p=$!; until netstat -ltn | grep -q ':%d '; do usleep 10000; done; "
         "kill -STOP $p; touch /tmp/stopped; exec sleep 36000" % (STALLED_PORT, STALLED_PORT))


class DialTurnsTest(node.BedCase):
    @classmethod
    def prepare(cls):
        node.running_pod(cls.u, POD, [
            {"name": "web", "image": BUSYBOX, "imagePullPolicy": "Never",
             "command": ["httpd", "-f", "-p", str(WEB_PORT), "-h", "/etc"]},
            {"name": "stalled", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sh", "-c", STALL],
             "readinessProbe": {"exec": {"command": ["test", "-e", "/tmp/stopped"]}, "periodSeconds": 1}}])

        def ready():
            s, b = cls.u.request("GET", "/api/v1/namespaces/default/pods/" + POD)
            return s == 200 and any(c.get("type") == "Ready" and c.get("status") == "True"
                                    for c in b.get("status", {}).get("conditions", []))
        until("the stalled listener stopped", ready, 120)
        pod = "/api/v1/namespaces/default/pods/" + POD
        cls.ctxs = bigmaps.allowed_users(cls.u, cls.work.name, "dial-turns", USERS + ["fifth"], pod, role="edit")
        cls.ctxs["admin"] = cls.u.context()

    def session(self, who):
        sock, _, rest = streaming.upgrade(self.ctxs[who], self.u.port, FORWARD,
                                          streaming.spdy_headers(streaming.PORT_FORWARD))
        return streaming.SpdyClient(sock, rest)

    @staticmethod
    def pair(c, port):
        error = c.open({"streamtype": "error", "port": str(port), "requestid": "0"})
        return error, c.open({"streamtype": "data", "port": str(port), "requestid": "0"})

    def fetch(self, who):
        """The web server's answer through a forward of `who`'s."""
        c = self.session(who)
        try:
            error, data = self.pair(c, WEB_PORT)
            c.send(data, b"GET /hostname HTTP/1.0\r\n\r\n")
            try:
                c.pump_until(lambda: b"200 OK" in c.data[data] or c.data[error])
            except TimeoutError:
                self.fail("%s's port forward: no answer in 60 s, %r" % (who, c.data))
            self.assertIn(b"200 OK", c.data[data], (who, c.data))
        finally:
            c.peer.sock.close()

    def ws(self, who, ports):
        sock, proto, rest = streaming.ws_upgrade(self.ctxs[who], self.u.port,
                                                 FORWARD + "?" + "&".join("ports=%d" % p for p in ports), BINARY)
        self.assertEqual(proto, BINARY)
        return sock, Reader(sock, rest, False)

    def ws_fetch(self, who):
        """The web server's answer through a WebSocket forward of `who`'s:
        each channel's port first, then the answer on the data channel and
        nothing on the error channel."""
        sock, r = self.ws(who, [WEB_PORT])
        try:
            prefix = bytes([WEB_PORT & 0xff, WEB_PORT >> 8])
            self.assertEqual([r.next(), r.next()], [(0, prefix), (1, prefix)], who)
            send(sock, 0, b"GET /hostname HTTP/1.0\r\n\r\n")
            got, seen = b"", []
            while b"200 OK" not in got:
                try:
                    m = r.next()
                except OSError:
                    self.fail("%s's WebSocket port forward: no answer in 60 s, %r" % (who, seen))
                self.assertTrue(m is not None and m[0] == 0, (who, m, seen))
                seen.append(m)
                got += m[1]
        finally:
            sock.close()

    def test_websocket_dials_that_wait_on_a_pod_leave_the_agent_handlers(self):
        pid = self.u.proc.pid
        flood, readers = [], []
        errors, wrong = [], []  # the flood's dial errors, in the order they came; announcements out of place
        lock = threading.Lock()
        prefix = bytes([STALLED_PORT & 0xff, STALLED_PORT >> 8])

        def read(who, r):
            try:
                first = [r.next() for _ in range(2 * WS_PORTS)]
                if first != [(ch, prefix) for ch in range(2 * WS_PORTS)]:
                    with lock:
                        wrong.append((who, first))
                    return
                while True:
                    m = r.next()
                    if m is None or m[0] == "close":
                        return
                    with lock:
                        errors.append(m)
            except OSError:
                return  # closed at the end, or quiet past the read's guard

        base = threads.named(pid, "http-handler")
        try:
            for who in USERS:
                for _ in range(WS_SESSIONS):
                    sock, r = self.ws(who, [STALLED_PORT] * WS_PORTS)
                    flood.append(sock)
                    readers.append(threading.Thread(target=read, args=(who, r), daemon=True))
            grown = threads.named(pid, "http-handler") - base
            total = len(flood)
            print("websocket flood: handler threads grown by %d for %d sessions dialling %d ports each, "
                  "%d pf-session threads" % (grown, total, WS_PORTS, threads.named(pid, "pf-session")),
                  file=sys.stderr)
            for t in readers:
                t.start()
            for who in ("fifth", "admin"):
                self.ws_fetch(who)
                with lock:
                    self.assertEqual(errors, [], "a dial of the flood ended before %s's port forward" % who)
            self.assertLess(grown, total // 4, "handler threads grown by %d for %d sessions" % (grown, total))
            # The flood's dials end at their time-out, each telling its port.
            until("a dial of the flood to end", lambda: errors, 120)
            with lock:
                self.assertEqual(wrong, [])
                channel, first = errors[0]
            self.assertEqual(channel % 2, 1, first)
            self.assertTrue(first.startswith(b"error forwarding port %d to pod " % STALLED_PORT), first)
            self.assertIn(b"timed out", first)
        finally:
            for sock in flood:
                sock.close()
            for t in readers:
                t.join(60)
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def test_a_reserved_owners_stalled_dials_hold_no_thread_of_the_pool(self):
        prefix = bytes([STALLED_PORT & 0xff, STALLED_PORT >> 8])

        def spdy_stalled():
            c = self.session("admin")
            error, _ = self.pair(c, STALLED_PORT)

            def wait():
                c.pump_until(lambda: c.data[error])
                return c.data[error]
            return c.peer.sock, wait

        def ws_stalled():
            sock, r = self.ws("admin", [STALLED_PORT])

            def wait():
                got = [r.next(), r.next()]
                if got != [(0, prefix), (1, prefix)]:
                    return b"announcements out of place: %r" % (got,)
                m = r.next()
                if m is None or m[0] == "close":
                    return b""  # the forward ended without an error
                self.assertEqual(m[0], 1, m)
                return m[1]
            return sock, wait

        for transport, stalled, fetch in (("spdy", spdy_stalled, self.fetch), ("websocket", ws_stalled, self.ws_fetch)):
            with self.subTest(transport=transport):
                flood, readers = [], []
                errors = []  # the flood's dial errors, in the order they came
                lock = threading.Lock()

                def read(wait):
                    try:
                        got = wait()
                    except OSError:
                        return  # closed at the end, or quiet past the read's guard
                    if got:
                        with lock:
                            errors.append(got)
                try:
                    for _ in range(RESERVED_SESSIONS):
                        sock, wait = stalled()
                        flood.append(sock)
                        readers.append(threading.Thread(target=read, args=(wait,), daemon=True))
                    for t in readers:
                        t.start()
                    fetch("fifth")
                    with lock:
                        self.assertEqual(errors, [], "a dial of the administrator's flood ended before the fifth "
                                                     "user's %s port forward" % transport)
                    print("%s: %d pf-session threads with the administrator's %d stalled sessions" % (
                        transport, threads.named(self.u.proc.pid, "pf-session"), RESERVED_SESSIONS), file=sys.stderr)
                    until("a dial of the administrator's flood to end", lambda: errors, 120)
                    with lock:
                        first = errors[0]
                    self.assertTrue(first.startswith(b"error forwarding port %d to pod " % STALLED_PORT), first)
                    self.assertIn(b"unable to do port forwarding: connect to localhost:%d in the sandbox "
                                  % STALLED_PORT, first)
                    self.assertIn(b"Connection timed out", first)
                finally:
                    for sock in flood:
                        sock.close()
                    for t in readers:
                        t.join(60)
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def test_dials_that_wait_on_a_pod_hold_back_only_their_own_users(self):
        flood, readers = [], []
        errors = []  # the flood's first dial errors, in the order they came
        lock = threading.Lock()

        def read(c, error):
            try:
                c.pump_until(lambda: c.data[error])
            except OSError:
                return  # closed at the end
            with lock:
                errors.append(c.data[error])

        try:
            for who in USERS:
                for _ in range(SESSIONS):
                    c = self.session(who)
                    error, _ = self.pair(c, STALLED_PORT)
                    flood.append(c)
                    readers.append(threading.Thread(target=read, args=(c, error), daemon=True))
            for t in readers:
                t.start()
            for who in ("fifth", "admin"):
                self.fetch(who)
                with lock:
                    self.assertEqual(errors, [], "a dial of the flood ended before %s's port forward" % who)
            # The flood's dials past the listener's backlog end at their
            # time-out, each telling its pair.
            until("a dial of the flood to end", lambda: errors, 120)
            with lock:
                first = errors[0]
            self.assertTrue(first.startswith(b"error forwarding port %d to pod " % STALLED_PORT), first)
            self.assertIn(b"timed out", first)
        finally:
            for c in flood:
                c.peer.sock.close()
            for t in readers:
                t.join(60)
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
