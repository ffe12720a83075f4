"""Answers held for clients that never read them, on the real unicorv binary
(Python's standard library; HTTP/2 frames written by hand over ssl with
ALPN "h2"). A user with the view role lists a large collection on many
connections and reads nothing:

- over HTTP/1.1 the answers past the user's share of the answer budget are
  refused with 429 and Retry-After, the ones let through are cut once their
  connection took nothing for the write time-out, the server's own count of
  held bytes (apiserver_held_answer_bytes on /metrics) never goes past the
  share, and it comes back to nothing once the clients are cut;
- over HTTP/2, streams whose peer sends no WINDOW_UPDATE stay within the same
  bound and are reset after the write time-out, giving their bytes back
  while the connection is still open;
- watches of the collection that are never read hold at most the share
  between them (the watches past it wait for room without making their
  events into bytes), the user's next request meanwhile gets 429, and
  their bytes go back once the watches are cut or closed;
- meanwhile another user's GET is answered."""
import re
import socket
import ssl
import tempfile
import time
import unittest

from lib import bigmaps
from lib.h2frames import frame, get_headers
from lib.apiproc import Unicorv
from lib.certs import user_context
from lib.wait import until

MB = 1 << 20
# The users' part (the whole but the quarter kept for administrators and
# components) holds the test user's full share, the shared cache of encoded
# watch events (an owner of that part too, up to a share) and another
# user's answer of one map beside them.
TOTAL_MB = 64
PER_USER_MB = 20
WRITE_TIMEOUT = 8
MAPS = 10
MAP_BYTES = 900 * 1024  # a list of all of them is about 9 MB: two fit in a share
NS = "held"
LIST = "/api/v1/namespaces/%s/configmaps" % NS
# Room for small answers (the metrics page, another user's GET) beside the
# share the test's user fills, and for the collection's watch events encoded
# once, which the server counts while watches (the components' too) want
# them.
SLACK = 2 * MB + MAPS * MAP_BYTES + MB


class HeldAnswersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.u = Unicorv()
        try:
            cls.u.start("--extra-config", "apiserver.GenericServerRunOptions.MaxHeldAnswerMB=%d" % TOTAL_MB,
                        "--extra-config", "apiserver.GenericServerRunOptions.MaxHeldAnswerMBPerUser=%d" % PER_USER_MB,
                        "--extra-config", "apiserver.GenericServerRunOptions.WriteTimeout=%d" % WRITE_TIMEOUT)
            bigmaps.fill(cls.u, NS, MAPS, MAP_BYTES)
            bigmaps.bind_view(cls.u, "held-view", ["reader", "other"])
            cls.reader = cls.context_for("reader")
            cls.other = cls.context_for("other")
            # The authorizer reads bindings through an informer.
            until("the view binding to take", lambda: cls.status_of(cls.other, LIST + "/big-0") == 200, 60)
        except BaseException:
            cls.u.close()
            cls.work.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.work.cleanup()

    @classmethod
    def context_for(cls, cn, alpn=None):
        return user_context(cls.work.name, cn, cls.u.cert("ca.crt"), cls.u.cert("ca.key"))

    @classmethod
    def status_of(cls, ctx, path):
        return bigmaps.status_of(cls.u.port, ctx, path)

    def held(self):
        s, text = self.u.request("GET", "/metrics")
        self.assertEqual(s, 200, text)
        m = re.search(r"^apiserver_held_answer_bytes (\S+)$", text, re.M)
        self.assertIsNotNone(m, "no apiserver_held_answer_bytes on /metrics")
        return float(m.group(1))

    def silent(self, ctx, alpn=None):
        """A TLS connection with a small receive window that is never read."""
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(60)
        raw.connect(("127.0.0.1", self.u.port))
        if alpn:
            ctx.set_alpn_protocols(alpn)
        return ctx.wrap_socket(raw, server_hostname="localhost")

    def sampled(self, samples):
        """The held count, kept in `samples` too."""
        samples.append(self.held())
        return samples[-1]

    def watch_held(self, seconds, samples):
        """Samples the held count for a while, into `samples`."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            samples.append(self.held())
            time.sleep(0.2)

    def test_http1_clients_that_never_read_get_429_or_are_cut(self):
        conns = []
        try:
            for _ in range(8):
                s = self.silent(self.reader)
                s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
                           "Connection: close\r\n\r\n" % LIST).encode())
                conns.append(s)
            samples = []
            # Another user is answered while the reader's answers are held.
            self.assertEqual(self.status_of(self.other, LIST + "/big-1"), 200)
            until("an answer to be held", lambda: self.sampled(samples) > MB, 60)
            self.watch_held(2, samples)
            until("the held answers to be cut", lambda: self.held() < MB, 30 + 3 * WRITE_TIMEOUT)
            samples.append(self.held())
            self.assertLessEqual(max(samples), PER_USER_MB * MB + SLACK, samples)
            refused = cut = 0
            for s in conns:
                data = b""
                try:
                    while True:
                        chunk = s.recv(1 << 16)
                        if not chunk:
                            break
                        data += chunk
                except (ConnectionResetError, ssl.SSLError, socket.timeout):
                    pass
                head, _, body = data.partition(b"\r\n\r\n")
                if head.startswith(b"HTTP/1.1 429"):
                    self.assertIn(b"\r\nRetry-After: 1", head)
                    refused += 1
                    continue
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:200])
                length = int(re.search(rb"\r\nContent-Length: (\d+)", head, re.I).group(1))
                self.assertLess(len(body), length, "a client that read nothing got its whole answer")
                cut += 1
            self.assertGreater(refused, 0)
            self.assertGreater(cut, 0)
        finally:
            for s in conns:
                s.close()
        until("the held bytes to go back", lambda: self.held() < MB, 30)

    def test_http2_streams_without_window_updates_stay_within_the_share_and_are_reset(self):
        s = self.silent(self.context_for("reader"), alpn=["h2"])  # a context of its own: ALPN is set on it
        self.assertEqual(s.selected_alpn_protocol(), "h2")
        streams = list(range(1, 2 * 10, 2))
        got_headers, got_reset, got_429, ended = set(), set(), set(), set()
        buf = [b""]

        def pump(seconds):
            # Reads frames as they come (the reading is not what the window
            # holds back) and acknowledges SETTINGS; sends no WINDOW_UPDATE.
            # One thread reads and writes: a TLS connection is not shared.
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                try:
                    chunk = s.recv(1 << 16)
                except (socket.timeout, ssl.SSLWantReadError):
                    continue
                if not chunk:
                    return
                buf[0] += chunk
                while len(buf[0]) >= 9:
                    n = int.from_bytes(buf[0][:3], "big")
                    if len(buf[0]) < 9 + n:
                        break
                    kind, flags, sid = buf[0][3], buf[0][4], int.from_bytes(buf[0][5:9], "big") & 0x7FFFFFFF
                    payload, buf[0] = buf[0][9:9 + n], buf[0][9 + n:]
                    if kind in (0x0, 0x1) and flags & 0x1:
                        ended.add(sid)
                    if kind == 0x1:
                        got_headers.add(sid)
                        # :status 200 is an indexed field; any other comes
                        # as a literal.
                        if b"429" in payload:
                            got_429.add(sid)
                    elif kind == 0x3:
                        got_reset.add(sid)
                    elif kind == 0x4 and not flags & 0x1:
                        s.sendall(frame(0x4, 0x1, 0))

        def pumped(check):
            def f():
                pump(0.2)
                return check()
            return f

        try:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0) +
                      b"".join(get_headers(sid, LIST) for sid in streams))
            samples = []
            pump(0.5)
            self.assertEqual(self.status_of(self.other, LIST + "/big-2"), 200)
            until("an answer to be held", pumped(lambda: self.sampled(samples) > MB), 60)
            for _ in range(10):
                pump(0.2)
                samples.append(self.held())
            # Each stream is refused (429, which ends it) or reset once
            # stalled for the write time-out.
            until("the stalled streams to be reset", pumped(lambda: got_reset | ended >= set(streams)),
                  30 + 3 * WRITE_TIMEOUT)
            # Their bytes went back with the streams, the connection still open.
            until("the held bytes to go back", pumped(lambda: self.held() < MB), 30)
            samples.append(self.held())
            self.assertLessEqual(max(samples), PER_USER_MB * MB + SLACK, samples)
            self.assertEqual(got_headers, set(streams))
            self.assertTrue(got_429, "none refused")
            self.assertTrue(got_reset - got_429, "none of the answers let through was reset")
            self.assertFalse((got_reset - got_429) & ended, "a stalled answer ended whole")
        finally:
            s.close()

    def test_watches_that_are_never_read_stay_within_the_share(self):
        # Each watch starts with every map (9 MB of events) and holds about
        # one of them while its peer reads nothing: 40 of them would hold
        # twice the share.
        conns = []
        try:
            for _ in range(40):
                s = self.silent(self.reader)
                s.sendall(("GET %s?watch=true&resourceVersion=0 HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n\r\n"
                           % LIST).encode())
                conns.append(s)
            until("the watches to fill the share", lambda: self.held() > PER_USER_MB * MB / 2, 30)
            samples = []
            self.assertEqual(self.status_of(self.other, LIST + "/big-3"), 200)
            self.watch_held(2, samples)
            # The reader's share is full: its next request is refused
            # rather than made and held.
            until("the reader to be refused", lambda: self.status_of(self.reader, LIST + "/big-3") == 429, 30)
            self.watch_held(1, samples)
            self.assertLessEqual(max(samples), PER_USER_MB * MB + SLACK, samples)
        finally:
            for s in conns:
                s.close()
        until("the held bytes to go back", lambda: self.held() < MB, 30 + 3 * WRITE_TIMEOUT)


if __name__ == "__main__":
    unittest.main()
