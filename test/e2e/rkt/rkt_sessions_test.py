"""Quiet streaming sessions of the app-container back end, which streams by
itself through the node agent's own routes, on the real unicorv binary with
the back end's fakes (fakehost.py): 12 WebSocket execs of a `cat` and 12
WebSocket port forwards, all open at once through the API server, hold no
agent handler thread: each session keeps its user's place in the agent's
stream limits and runs on threads of its own once its handler returned, as
the engine's sessions do. Before, each held its handler for its life. The
first and last of each still echo what they are sent, and a session that
ends reports as before (an exec's exit code).

The node's forwarded connections of that back end (each a process and its
threads) are shared out by whom a session is for, as the engine's are: a
user's session of 128 ports fills its share, its next forward is refused
with 429 while the administrator's port still echoes, and once the session
ended the user forwards again. Before, they had no bound beyond each
session's 128."""
import json
import signal
import subprocess
import sys
import tempfile
import unittest

import fakehost
from lib import bigmaps, node, streaming, threads, wait
from rkt_test import IMAGE, rkt_settings

SESSIONS = 12  # of each kind
POD = "quiet"
ECHO_PORT = 7070
EXEC = "/api/v1/namespaces/default/pods/%s/exec?container=app&" % POD
FORWARD = "/api/v1/namespaces/default/pods/%s/portforward?ports=%d" % (POD, ECHO_PORT)

# An echo server on the loopback of a network namespace of its own: where
# the back end's "nsenter -t PID -n socat" forwards the pod's port.
ECHO = r'''
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
print("listening", flush=True)
def echo(c):
    while True:
        d = c.recv(65536)
        if not d:
            break
        c.sendall(d)
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=echo, args=(c,), daemon=True).start()
'''


class Reader:
    """The server's messages on one WebSocket session: (channel, data), or
    ("close", code), or None once the connection ended."""

    def __init__(self, sock, rest):
        self.sock, self.buf = sock, rest
        sock.settimeout(60)

    def need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        got, self.buf = self.buf[:n], self.buf[n:]
        return got

    def next(self):
        while True:
            h = self.need(2)
            if h is None:
                return None
            op, n = h[0] & 0x0F, h[1] & 0x7F
            if n == 126:
                n = int.from_bytes(self.need(2), "big")
            elif n == 127:
                n = int.from_bytes(self.need(8), "big")
            payload = self.need(n) if n else b""
            if op == 0x8:
                return ("close", int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None)
            if op in (0x1, 0x2) and payload:
                return (payload[0], payload[1:])

    def until(self, channel, want):
        got = b""
        while want not in got:
            m = self.next()
            if m is None or m[0] == "close":
                raise AssertionError("ended before %r: %r" % (want, got))
            if m[0] == channel:
                got += m[1]
        return got

    def rest(self):
        msgs = []
        while True:
            m = self.next()
            if m is None or m[0] == "close":
                return msgs, m
            msgs.append(m)


class RktSessionsTest(node.PodCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = subprocess.Popen(
            ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" -c "$1" "$2"',
             sys.executable, ECHO, str(ECHO_PORT)], stdout=subprocess.PIPE, text=True)
        try:
            assert cls.echo.stdout.readline().strip() == "listening", "the echo server did not start"
            cls.host = fakehost.Host()
        except BaseException:
            cls.echo.kill()
            cls.echo.wait()
            raise
        cls.host.pod_pid = cls.echo.pid
        cls.work = tempfile.TemporaryDirectory()
        cls.u = node.start(node.agent(), settings=rkt_settings(cls.host), cleanup=cls.close_fakes)

    @classmethod
    def close_fakes(cls):
        cls.work.cleanup()
        cls.host.close()
        cls.echo.send_signal(signal.SIGKILL)
        cls.echo.wait()
        cls.echo.stdout.close()

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.close_fakes()

    def setUp(self):
        if not self.pod(POD):
            self.create(POD, [{"name": "app", "image": IMAGE}])
        try:
            self.running(POD, timeout=150)
        except AssertionError:
            print(self.log()[-6000:])
            raise

    def open(self, path, ctx=None):
        sock, proto, rest = streaming.ws_upgrade(ctx or self.u.context(), self.u.port, path, streaming.V4)
        self.assertEqual(proto, streaming.V4)
        return sock, Reader(sock, rest)

    def test_quiet_execs_hold_no_agent_handler(self):
        pid = self.u.proc.pid
        base = threads.named(pid, "http-handler")
        sessions = []
        try:
            for _ in range(SESSIONS):
                sock, r = self.open(EXEC + "command=cat&stdin=1&stdout=1")
                sessions.append((sock, r))
                r.until(1, b"entered ")  # the runtime's call runs
            for i, (sock, r) in enumerate([sessions[0], sessions[-1]]):
                probe = b"ping-%d\n" % i
                streaming.ws_send(sock, 0, probe)
                self.assertIn(probe, r.until(1, probe))
            grown = threads.named(pid, "http-handler") - base
            print("handler threads grown by %d for %d quiet execs" % (grown, SESSIONS), file=sys.stderr)
            self.assertLess(grown, SESSIONS // 3, "handler threads grown by %d for %d quiet execs" % (
                grown, SESSIONS))
            # Beside them, an exec that ends reports its exit code.
            sock, r = self.open(EXEC + "command=exit&command=7&stdout=1")
            sessions.append((sock, r))
            msgs, end = r.rest()
            self.assertEqual(end, ("close", 1000), msgs)
            statuses = [json.loads(d) for ch, d in msgs if ch == 3]
            self.assertEqual([s["details"]["causes"] for s in statuses],
                             [[{"reason": "ExitCode", "message": "7"}]], msgs)
        finally:
            for sock, _ in sessions:
                sock.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def test_quiet_port_forwards_hold_no_agent_handler(self):
        pid = self.u.proc.pid
        base = threads.named(pid, "http-handler")
        prefix = bytes([ECHO_PORT & 0xff, ECHO_PORT >> 8])
        forwards = []
        try:
            for _ in range(SESSIONS):
                sock, r = self.open(FORWARD)
                forwards.append((sock, r))
                self.assertEqual([r.next(), r.next()], [(0, prefix), (1, prefix)])
            for i, (sock, r) in enumerate([forwards[0], forwards[-1]]):
                probe = b"forward-%d-" % i + bytes(range(256)) * 16
                streaming.ws_send(sock, 0, probe)
                got = b""
                while len(got) < len(probe):
                    ch, data = r.next()
                    self.assertEqual(ch, 0, data)
                    got += data
                self.assertEqual(got, probe)
            grown = threads.named(pid, "http-handler") - base
            print("handler threads grown by %d for %d quiet port forwards" % (grown, SESSIONS), file=sys.stderr)
            self.assertLess(grown, SESSIONS // 3, "handler threads grown by %d for %d quiet port forwards" % (
                grown, SESSIONS))
        finally:
            for sock, _ in forwards:
                sock.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def echoes(self, sock, r, what):
        prefix = bytes([ECHO_PORT & 0xff, ECHO_PORT >> 8])
        self.assertEqual([r.next(), r.next()], [(0, prefix), (1, prefix)], what)
        streaming.ws_send(sock, 0, what.encode())
        got = b""
        while len(got) < len(what):
            ch, data = r.next()
            self.assertEqual(ch, 0, data)
            got += data
        self.assertEqual(got, what.encode())

    def test_forwarded_connections_are_shared_out_by_user(self):
        pod = "/api/v1/namespaces/default/pods/" + POD
        ctx = bigmaps.allowed_users(self.u, self.work.name, "rkt-forward", ["forwarder"], pod, role="edit")["forwarder"]
        many = "/api/v1/namespaces/default/pods/%s/portforward?ports=%s" % (POD, ",".join([str(ECHO_PORT)] * 128))
        sock, r = self.open(many, ctx)  # its places are taken before the upgrade
        try:
            with self.assertRaises(streaming.Refused) as refused:
                extra, _ = self.open(FORWARD, ctx)
                extra.close()
            self.assertEqual(refused.exception.status, 429, refused.exception.body)
            self.assertIn("too many forwarded connections on the node", refused.exception.body)
            admin, ar = self.open(FORWARD)
            try:
                self.echoes(admin, ar, "the administrator's port")
            finally:
                admin.close()
        finally:
            sock.close()

        def again():
            try:
                s, rr = self.open(FORWARD, ctx)
            except streaming.Refused as e:
                self.assertEqual(e.status, 429, e.body)
                return None
            return s, rr
        s, rr = wait.until("the user's places given back", again, 120)
        try:
            self.echoes(s, rr, "the user's port once its session ended")
        finally:
            s.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
