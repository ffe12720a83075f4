"""Slow and silent HTTP/1 clients on the store's client port: idle and
half-sent requests are closed after their time-outs, and connections that
hold a thread of the store's are bounded. On the peer port a request that
stalls midway is let go after the wait for its next bytes, long before the
whole request's limit."""
import json
import socket
import unittest

from hoardproc import Store
from lib.wait import until

WAIT = 60  # seconds a socket read may take before the test gives up


def connect(store):
    s = socket.create_connection(("127.0.0.1", store.port), timeout=WAIT)
    return s


def read_to_end(s):
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return out
        out += chunk


def still_open(s):
    s.setblocking(False)
    try:
        return s.recv(1) != b""
    except BlockingIOError:
        return True
    finally:
        s.settimeout(WAIT)


GET = b"GET /version HTTP/1.1\r\nHost: h\r\n\r\n"


class TimeoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = Store(extra=["hoard.ClientReadHeaderTimeoutMs=300", "hoard.ClientIdleTimeoutMs=300"]).start()

    @classmethod
    def tearDownClass(cls):
        rc = cls.store.stop()
        cls.store.remove()
        assert rc == 0, rc

    def test_idle_and_half_sent_connections_are_closed(self):
        cases = [
            ("silent from the start", b""),
            ("half-sent header", b"GET /version HTTP/1.1\r\nHost:"),
            ("idle after an answer", GET),
        ]
        for name, sent in cases:
            with self.subTest(name), connect(self.store) as s:
                s.sendall(sent)
                got = read_to_end(s)  # ends only when the store closes
                if sent == GET:
                    self.assertTrue(got.startswith(b"HTTP/1.1 200"), got)
                else:
                    self.assertEqual(got, b"")

    def test_a_prompt_client_is_served(self):
        with connect(self.store) as s:
            s.sendall(GET)
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200"))


class PeerStallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = Store().start()

    @classmethod
    def tearDownClass(cls):
        rc = cls.store.stop()
        cls.store.remove()
        assert rc == 0, rc

    def peer_headers(self):
        # A request of no peer is refused before its body is read; the
        # refusal names the cluster and version a peer sends.
        with socket.create_connection(("127.0.0.1", self.store.peer_port), timeout=WAIT) as s:
            s.sendall(b"POST /raft HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n")
            answer = read_to_end_or_answer(s)
        self.assertTrue(answer.startswith(b"HTTP/1.1 412"), answer)
        fields = dict(line.split(b": ", 1) for line in answer.split(b"\r\n\r\n")[0].split(b"\r\n")[1:])
        with connect(self.store) as s:
            s.sendall(GET)
            body = s.recv(65536).split(b"\r\n\r\n", 1)[1]
        version = json.loads(body)["hoardserver"].encode()
        return (b"X-Hoard-Cluster-ID: " + fields[b"X-Hoard-Cluster-ID"] + b"\r\nX-Server-Version: " + version +
                b"\r\nX-Min-Cluster-Version: " + version + b"\r\n")

    def test_a_peer_request_that_stalls_midway_is_closed(self):
        # The whole request may take minutes (a snapshot); a gap between its
        # bytes may not. WAIT is well below that limit.
        cases = [
            ("stalled header", b"POST /raft HTTP/1.1\r\nHost: h\r\nContent-"),
            ("stalled body", b"POST /raft HTTP/1.1\r\nHost: h\r\nContent-Type: application/protobuf\r\n" +
                             self.peer_headers() + b"Content-Length: 1000\r\n\r\n" + b"x" * 10),
        ]
        for name, sent in cases:
            with self.subTest(name), socket.create_connection(("127.0.0.1", self.store.peer_port), timeout=WAIT) as s:
                s.sendall(sent)
                self.assertEqual(read_to_end_or_answer(s), b"")

    def test_a_peer_that_keeps_sending_is_answered(self):
        with socket.create_connection(("127.0.0.1", self.store.peer_port), timeout=WAIT) as s:
            s.sendall(b"GET /members HTTP/1.1\r\nHost: h\r\n\r\n")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200"))


class InProgressBoundTest(unittest.TestCase):
    BOUND = 3

    @classmethod
    def setUpClass(cls):
        cls.store = Store(extra=["hoard.ClientMaxConnsInProgress=%d" % cls.BOUND]).start()

    @classmethod
    def tearDownClass(cls):
        rc = cls.store.stop()
        cls.store.remove()
        assert rc == 0, rc

    def hold_the_bound(self):
        """BOUND connections, each served over HTTP/1 and then left idle; None
        (all closed again) while the store still counts a connection of the
        fixture's start that it has not yet seen closed."""
        held = [connect(self.store) for _ in range(self.BOUND)]
        for s in held:
            s.sendall(GET)
            if not read_to_end_or_answer(s).startswith(b"HTTP/1.1 200"):
                for h in held:
                    h.close()
                return None
        return held

    def test_connections_past_the_bound_are_closed_and_the_slot_comes_back(self):
        held = until("the bound's connections to be served", self.hold_the_bound, timeout=WAIT)
        try:
            with connect(self.store) as extra:
                self.assertEqual(read_to_end(extra), b"")
            self.assertTrue(all(still_open(s) for s in held))
        finally:
            held.pop().close()
        try:
            # The freed slot is given back once the store has seen the close.
            while True:
                with connect(self.store) as s:
                    s.sendall(GET)
                    got = read_to_end_or_answer(s)
                    if got:
                        self.assertTrue(got.startswith(b"HTTP/1.1 200"), got)
                        break
        finally:
            for s in held:
                s.close()


def read_to_end_or_answer(s):
    """The first bytes of an answer, or b"" when the store closed at once."""
    try:
        return s.recv(65536)
    except ConnectionResetError:
        return b""


if __name__ == "__main__":
    unittest.main()
