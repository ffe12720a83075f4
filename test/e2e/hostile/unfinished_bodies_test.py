"""Request bodies that never finish, on the real unicorv binary (Python's
standard library; HTTP/2 frames written by hand over ssl with ALPN "h2"):

- one user's 40 POSTs that announce a body of 100000 bytes and send 10, on
  one HTTP/2 connection or on 40 HTTP/1.1 connections, are held open by
  the server while another user's GET and POST, and the administrator's,
  are answered: a body still coming holds no handler;
- one user holds at most 32 such bodies at once: the rest are answered 429
  with Retry-After at once, and the bodies held are still open after the
  others' answers."""
import http.client
import json
import select
import socket
import ssl
import struct
import tempfile
import threading
import time
import unittest

from lib.apiproc import Unicorv
from lib.certs import user_context

REVIEWS = "/apis/authorization.cvz.internal/v1/selfsubjectaccessreviews"
BODIES = 40
PER_USER = 32  # the API server's bound on one user's bodies still coming
# Far below the body's read time-out (60 s), which would free the handlers
# of the bodies held by itself.
ANSWER_WITHIN = 30
START = b'{"kind":"S'  # the 10 bytes each body sends of its 100000
REVIEW = json.dumps({"kind": "SelfSubjectAccessReview", "apiVersion": "authorization.cvz.internal/v1",
                     "spec": {"resourceAttributes": {"verb": "get", "resource": "pods",
                                                     "namespace": "default"}}})
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    """A header field as a literal without indexing, with a literal name."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def unfinished_post(stream):
    # :method POST and :scheme https indexed, the rest literal; END_HEADERS,
    # then the body's first bytes without END_STREAM.
    block = (b"\x83\x87" + literal(b":path", REVIEWS.encode()) + literal(b":authority", b"localhost") +
             literal(b"content-type", b"application/json") + literal(b"content-length", b"100000"))
    return frame(0x1, 0x4, stream, block) + frame(0x0, 0x0, stream, START)


class Frames:
    """Reads an HTTP/2 connection's frames on a thread of its own: each
    stream's answer body and whether it ended or was reset."""

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()
        self.data = {}
        self.ended = set()
        self.reset = set()
        self.closed = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def run(self):
        try:
            while True:
                head = self.read(9)
                length = struct.unpack(">I", b"\0" + head[:3])[0]
                kind, flags, stream = head[3], head[4], struct.unpack(">I", head[5:9])[0] & 0x7fffffff
                payload = self.read(length)
                if kind == 0x4 and not flags & 0x1:
                    self.sock.sendall(frame(0x4, 0x1, 0))  # SETTINGS ACK
                elif kind == 0x6 and not flags & 0x1:
                    self.sock.sendall(frame(0x6, 0x1, 0, payload))  # PING ACK
                with self.lock:
                    if kind == 0x0:
                        self.data[stream] = self.data.get(stream, b"") + payload
                    if kind in (0x0, 0x1) and flags & 0x1:
                        self.ended.add(stream)
                    if kind == 0x3:
                        self.reset.add(stream)
                    if kind == 0x7:
                        self.closed = True
        except (OSError, EOFError, ssl.SSLError):
            with self.lock:
                self.closed = True

    def refused(self):
        """The streams answered with the body refusal."""
        with self.lock:
            return {s for s, d in self.data.items() if s in self.ended and b"429 Too Many Requests" in d}

    def answered(self):
        """The streams the server answered, reset or dropped with the connection."""
        with self.lock:
            return self.ended | self.reset, self.closed


class UnfinishedBodiesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.u = Unicorv()
        try:
            cls.u.start()
        except BaseException:
            cls.u.close()
            cls.work.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.work.cleanup()

    def context_for(self, cn):
        return user_context(self.work.name, cn, self.u.cert("ca.crt"), self.u.cert("ca.key"))

    def others_are_answered(self):
        """Another user's GET and POST and the administrator's GET, each
        answered within ANSWER_WITHIN seconds."""
        c = http.client.HTTPSConnection("localhost", self.u.port, context=self.context_for("bystander"),
                                        timeout=ANSWER_WITHIN)
        try:
            c.request("GET", "/api")
            r = c.getresponse()
            self.assertEqual(r.status, 200, r.read())
            r.read()
            c.request("POST", REVIEWS, body=REVIEW, headers={"Content-Type": "application/json"})
            r = c.getresponse()
            body = r.read()
            self.assertEqual(r.status, 201, body)
            self.assertEqual(json.loads(body)["status"]["allowed"], False, body)
        finally:
            c.close()
        c = self.u.conn(timeout=ANSWER_WITHIN)
        try:
            c.request("GET", "/api/v1/namespaces/default")
            r = c.getresponse()
            self.assertEqual(r.status, 200, r.read())
        finally:
            c.close()

    def test_one_http2_connection_of_unfinished_bodies(self):
        ctx = self.context_for("slow-h2")
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", self.u.port), timeout=ANSWER_WITHIN)
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            self.assertEqual(s.selected_alpn_protocol(), "h2")
            streams = [1 + 2 * i for i in range(BODIES)]
            s.sendall(PREFACE + frame(0x4, 0, 0) + b"".join(unfinished_post(i) for i in streams))
            # From here only the reader's thread uses the session.
            s.settimeout(None)
            frames = Frames(s)
            # Those past the user's bound are refused at once.
            deadline = time.time() + ANSWER_WITHIN
            while len(frames.refused()) < BODIES - PER_USER:
                self.assertLess(time.time(), deadline, "refused: %s" % sorted(frames.refused()))
                time.sleep(0.05)
            self.others_are_answered()
            done, closed = frames.answered()
            self.assertFalse(closed, "the connection ended")
            self.assertEqual(done, frames.refused(), "streams answered beside the refused ones")
            self.assertEqual(len(done), BODIES - PER_USER)

    def test_http1_connections_of_unfinished_bodies(self):
        ctx = self.context_for("slow-h1")
        head = ("POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                "Content-Length: 100000\r\n\r\n" % REVIEWS).encode()
        conns = []
        try:
            for _ in range(BODIES):
                raw = socket.create_connection(("127.0.0.1", self.u.port), timeout=ANSWER_WITHIN)
                s = ctx.wrap_socket(raw, server_hostname="localhost")
                s.sendall(head + START)
                conns.append(s)
            answers = {}
            deadline = time.time() + ANSWER_WITHIN
            while len(answers) < BODIES - PER_USER:
                self.assertLess(time.time(), deadline, "answered: %d" % len(answers))
                ready, _, _ = select.select([c for c in conns if c not in answers], [], [], 0.2)
                for c in ready:
                    data = b""
                    while b"\r\n\r\n" not in data:
                        chunk = c.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    answers[c] = data
            for data in answers.values():
                self.assertTrue(data.startswith(b"HTTP/1.1 429 "), data)
                self.assertIn(b"\r\nRetry-After: 1\r\n", data)
            self.others_are_answered()
            held = [c for c in conns if c not in answers]
            self.assertEqual(len(held), PER_USER)
            # Still open, nothing answered: neither readable nor closed.
            ready, _, _ = select.select(held, [], [], 0)
            self.assertEqual(ready, [], "held bodies answered or closed")
        finally:
            for c in conns:
                c.close()


if __name__ == "__main__":
    unittest.main()
