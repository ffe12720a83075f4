"""Four users with the view role each follow one pod's log 25 times through
the API server, on the real unicorv binary with the pod on the test bed's
private engine: half of the follows take the answer's head and leave the
rest unread, half never read (4 KB receive buffers), while the container's
first 40,000 lines wait for them.
The API server relays each follow from its node agent on the connections'
loops, so none holds a handler thread: the process's `api-handler` threads
fall below 16 while all 100 stay open, the administrator's, the
scheduler's identity's and a fifth user's GETs are answered within 1.5 s,
and a follow read to its end of the first lines gets every line whole and
in order, as does the log read unfollowed over HTTP/2 (curl). Before, each follow held a handler thread for its life, out of
the pool's count, so the pool grew past its budget with them (108 threads
to 181 for 100 follows).

The same over WebSocket (a client over Python's socket and ssl modules):
100 follows, half reading the upgrade's answer only, half never reading,
leave the `api-handler` threads below 16 and the others' GETs answered;
a follow read to the first tick gets every line whole and in order, in
binary messages and in base64 text ones. Before, each held its handler
thread and one more thread reading what the client sent, for its life."""
import base64
import http.client
import os
import socket
import subprocess
import time
import unittest

from lib import bigmaps, node, threads
from lib.node import BUSYBOX
from lib.websocket import Socket

POD = "chatty"
LINES = 40000
SCRIPT = "seq 1 %d; while true; do echo tick; sleep 1; done" % LINES
USERS = ["follower-%d" % i for i in range(4)]
PER_USER = 25
FOLLOW = "/api/v1/namespaces/default/pods/%s/log?container=c&follow=true" % POD
BINARY, BASE64 = "binary.cvz.internal", "base64.binary.cvz.internal"


def websocket_follow(port, ctx, protocol, read):
    """A WebSocket follow: one that does not read has a 4 KB receive buffer
    and its upgrade's answer left unread."""
    ws = Socket(port, ctx, FOLLOW, rcvbuf=None if read else 4096, read=read, protocol=protocol)
    assert not read or ws.status == 101, ws.status
    return ws


class FollowThreadsTest(node.BedCase):
    @classmethod
    def prepare(cls):
        node.running_pod(cls.u, POD, [
            {"name": "c", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sh", "-c", SCRIPT]}])
        cls.ctxs = bigmaps.allowed_users(cls.u, cls.work.name, "follow-view",
                                         USERS + ["fifth", "system:corv-scheduler"],
                                         "/api/v1/namespaces/default/pods/" + POD)
        cls.ctxs["admin"] = cls.u.context()

    def follow(self, who, read):
        """A follow of the pod's log for `who` on a socket of its own: one
        that reads takes the answer's head, one that does not has a 4 KB
        receive buffer and reads nothing."""
        raw = socket.socket()
        if not read:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(60)
        raw.connect(("127.0.0.1", self.u.port))
        s = self.ctxs[who].wrap_socket(raw, server_hostname="localhost")
        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % FOLLOW).encode())
        if read:
            head = bigmaps.read_head(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head[:300])
        return s

    def whole_log(self):
        """The fifth user's follow read until the first tick: the lines
        1..LINES whole and in order."""
        c = http.client.HTTPSConnection("127.0.0.1", self.u.port, context=self.ctxs["fifth"], timeout=60)
        try:
            c.request("GET", "/api/v1/namespaces/default/pods/%s/log?container=c&follow=true" % POD)
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            got = b""
            while b"tick\n" not in got:
                part = r.read1(1 << 16)
                self.assertTrue(part, "the follow ended after %d bytes" % len(got))
                got += part
        finally:
            c.close()
        lines = got[:got.index(b"tick\n")].decode().split("\n")
        self.assertEqual(lines[-1], "")
        self.assertEqual(lines[:-1], [str(i) for i in range(1, LINES + 1)])

    def whole_log_http2(self):
        """The fifth user's log read over HTTP/2 with curl, unfollowed: it
        ends with what the container wrote so far, the lines 1..LINES
        first."""
        key = os.path.join(self.work.name, "fifth")
        r = subprocess.run(["curl", "-s", "--http2", "--max-time", "60", "--cacert", self.u.cert("ca.crt"),
                            "--cert", key + ".crt", "--key", key + ".key", "-w", "\n%{http_version} %{http_code}",
                            "https://localhost:%d/api/v1/namespaces/default/pods/%s/log?container=c" % (self.u.port, POD)],
                           capture_output=True, text=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        body, _, trailer = r.stdout.rpartition("\n")
        self.assertEqual(trailer, "2 200")
        lines = body.split("\n")
        self.assertEqual(lines[:LINES], [str(i) for i in range(1, LINES + 1)])
        self.assertTrue(set(lines[LINES:]) <= {"tick", ""}, lines[LINES:LINES + 5])

    def assert_others_answered(self):
        pod = "/api/v1/namespaces/default/pods/" + POD
        for who in ("admin", "system:corv-scheduler", "fifth"):
            for _ in range(3):
                start = time.monotonic()
                self.assertEqual(bigmaps.status_of(self.u.port, self.ctxs[who], pod), 200, who)
                self.assertLess(time.monotonic() - start, 1.5, who)

    def whole_log_websocket(self, protocol):
        """The fifth user's follow over WebSocket read until the first tick:
        an empty message first, then the lines 1..LINES whole and in order,
        in messages of at most 2 KiB (base64 text ones, each whole)."""
        ws = websocket_follow(self.u.port, self.ctxs["fifth"], protocol, read=True)
        try:
            op, first = ws.message()
            self.assertEqual(first, b"")
            got = b""
            while b"tick\n" not in got:
                op, payload = ws.message()
                self.assertNotEqual(op, 0x8, "the follow closed after %d bytes" % len(got))
                if protocol == BASE64:
                    self.assertEqual(op, 0x1)
                    payload = base64.b64decode(payload, validate=True)
                else:
                    self.assertEqual(op, 0x2)
                self.assertLessEqual(len(payload), 2048)
                got += payload
        finally:
            ws.s.close()
        lines = got[:got.index(b"tick\n")].decode().split("\n")
        self.assertEqual(lines[:-1], [str(i) for i in range(1, LINES + 1)])

    def test_websocket_follows_hold_no_handler_thread(self):
        held = []
        try:
            for who in USERS:
                for i in range(PER_USER):
                    held.append(websocket_follow(self.u.port, self.ctxs[who], BINARY, read=i % 2 == 0))
            threads.until_fewer(self.u.proc.pid, "api-handler", 16,
                                "the handler threads to go while %d WebSocket follows stay open" % len(held), 60)
            self.assert_others_answered()
            self.whole_log_websocket(BINARY)
            self.whole_log_websocket(BASE64)
            # A follow left unread still gets what comes once it reads.
            ws = held[1]
            self.assertEqual(ws.read_head(), 101)
            got = b""
            while got.count(b"tick") < 2:
                got += ws.message()[1]
            self.assertLess(threads.named(self.u.proc.pid, "api-handler"), 16)
        finally:
            for ws in held:
                ws.s.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def test_follows_hold_no_handler_thread(self):
        held = []
        try:
            for who in USERS:
                for i in range(PER_USER):
                    held.append(self.follow(who, read=i % 2 == 0))
            threads.until_fewer(self.u.proc.pid, "api-handler", 16,
                                "the handler threads to go while %d follows stay open" % len(held), 60)
            self.assert_others_answered()
            self.whole_log()
            self.whole_log_http2()
            # A follow left unread still gets what comes once it reads.
            s = held[0]
            got = b""
            while got.count(b"tick") < 2:
                part = s.recv(1 << 16)
                self.assertTrue(part, "a follow ended")
                got += part
            self.assertLess(threads.named(self.u.proc.pid, "api-handler"), 16)
        finally:
            for s in held:
                s.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
