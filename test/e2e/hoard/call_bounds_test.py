"""Unfinished gRPC calls on the store's TLS client port. Many connections
with the store's client certificate each open many calls that send their
header and part of a message, never the rest: no such call takes a thread
while it waits (the process's threads stay near idle), the operator's
/version answers meanwhile, a connection is held to the streams the port
advertised, the certificate to its share of streams, and every unfinished
call is reset once the message deadline passes. Long legal grpc-timeout
values mean no deadline, whether the call is served in the process or
relayed to the gRPC server."""
import os
import select
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest

from hoardproc import Store, pb
from one_port_test import PREFACE, grpc_frame, h2_frame, hpack_literal
from port_hold_test import Port, frames

CONNS = 100
STREAMS = 100   # per connection: the port's own bound below
PER_CONN = 100
PER_CERT = 3000
MESSAGE_MS = 5000
T = 60  # seconds any one wait may take

HEADERS, DATA, RST_STREAM, SETTINGS, GOAWAY = 0x1, 0x0, 0x3, 0x4, 0x7
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
REFUSED_STREAM, CANCEL = 0x7, 0x8


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count for %d" % pid)


def call_headers(path, extra=()):
    block = (b"\x83\x87" + hpack_literal(b":path", path) + hpack_literal(b":authority", b"127.0.0.1") +
             hpack_literal(b"content-type", b"application/grpc") + hpack_literal(b"te", b"trailers"))
    for name, value in extra:
        block += hpack_literal(name, value)
    return block


def unfinished(stream):
    """A Range call's header and the first 10 bytes of a 100-byte message."""
    return (h2_frame(HEADERS, END_HEADERS, stream, call_headers(b"/hoardserverpb.KV/Range")) +
            h2_frame(DATA, 0, stream, b"\x00\x00\x00\x00\x64" + b"\x0a" * 10))


class Conn:
    """One raw HTTP/2 connection: what it sent, the frames it got back."""

    def __init__(self, port):
        self.sock = port.h2()
        self.buf = b""
        self.resets = {}  # stream -> error code
        self.data = {}  # stream -> answer bytes got
        self.settings = {}
        self.goaway = False

    def send(self, data):
        self.sock.setblocking(True)
        self.sock.sendall(data)
        self.sock.setblocking(False)

    def pump(self):
        """Reads what is there; False once the server closed."""
        while True:
            try:
                data = self.sock.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                return True
            except (ConnectionResetError, ssl.SSLError):
                return False
            if not data:
                return False
            self.buf += data
            got = frames(self.buf)
            self.buf = self.buf[sum(9 + len(p) for _, _, _, p in got):]
            for kind, flags, stream, payload in got:
                if kind == SETTINGS and not flags & ACK:
                    for i in range(0, len(payload) - 5, 6):
                        self.settings[int.from_bytes(payload[i:i + 2], "big")] = int.from_bytes(payload[i + 2:i + 6], "big")
                    self.send(h2_frame(SETTINGS, ACK, 0, b""))
                elif kind == DATA:
                    self.data[stream] = self.data.get(stream, 0) + len(payload)
                elif kind == RST_STREAM:
                    self.resets[stream] = int.from_bytes(payload[:4], "big")
                elif kind == GOAWAY:
                    self.goaway = True

    def close(self):
        self.sock.close()


def pump_until(conns, done, timeout=T, each=None):
    """Pumps every connection until done() or the time-out; each() runs
    between rounds."""
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return False
        select.select([c.sock for c in conns], [], [], 0.2)
        for c in conns:
            c.pump()
        if each:
            each()
    return True


class CallBoundsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.store = Store(tls=True, extra=[
            "hoard.ClientMaxConcurrentStreams=%d" % PER_CONN,
            "hoard.ClientMaxStreamsPerCert=%d" % PER_CERT,
            "hoard.ClientMessageTimeoutMs=%d" % MESSAGE_MS,
        ]).start()
        cls.port = Port(cls.store.port, os.path.join(cls.store.state, "certs"))

    @classmethod
    def tearDownClass(cls):
        rc = cls.store.stop()
        cls.store.remove()
        assert rc == 0, rc

    def test_a_connection_is_held_to_the_streams_it_was_told_of(self):
        c = Conn(self.port)
        try:
            # Every stream sent before the server's settings could be taken in.
            extra = 10
            c.send(PREFACE + h2_frame(SETTINGS, 0, 0, b"") +
                   b"".join(unfinished(2 * i + 1) for i in range(PER_CONN + extra)))
            self.assertTrue(pump_until([c], lambda: len(c.resets) >= extra))
            self.assertEqual(c.settings.get(0x3), PER_CONN)
            self.assertEqual(sorted(c.resets.values()), [REFUSED_STREAM] * extra)
        finally:
            c.close()

    def test_unfinished_calls_hold_no_thread_and_are_reset_at_the_message_deadline(self):
        pid = self.store.proc.pid
        idle = threads(pid)
        conns = [Conn(self.port) for _ in range(CONNS)]
        try:
            sent_at = time.monotonic()
            for c in conns:
                c.send(PREFACE + h2_frame(SETTINGS, 0, 0, b"") +
                       b"".join(unfinished(2 * i + 1) for i in range(STREAMS)))
            peak = [threads(pid)]
            operator = []

            def look():
                peak.append(threads(pid))
                # The operator's call while the calls are held.
                if not operator and time.monotonic() - sent_at < MESSAGE_MS / 1000:
                    operator.append(self.port.curl("/version"))

            total = CONNS * STREAMS
            self.assertTrue(pump_until(conns, lambda: sum(len(c.resets) for c in conns) >= total, each=look),
                            "%d of %d streams reset" % (sum(len(c.resets) for c in conns), total))
            ended = time.monotonic()
        finally:
            for c in conns:
                c.close()
        self.assertTrue(operator, "the hold ended before the operator's call")
        code, status, body, err = operator[0]
        self.assertEqual((code, status), (0, "200"), err)
        self.assertIn('"hoardserver"', body)
        self.assertLessEqual(max(peak), idle + 40, "threads %d idle, %d at most under the hold" % (idle, max(peak)))
        codes = [code for c in conns for code in c.resets.values()]
        cancelled, refused = codes.count(CANCEL), codes.count(REFUSED_STREAM)
        self.assertEqual(cancelled + refused, len(codes), set(codes))
        # The certificate's share held, its places given back as calls ended.
        self.assertGreaterEqual(refused, total - 2 * PER_CERT)
        self.assertGreaterEqual(cancelled, PER_CERT)
        self.assertGreaterEqual(ended - sent_at, MESSAGE_MS / 1000 * 0.9)
        self.assertFalse(any(c.goaway for c in conns))

    def test_long_grpc_timeouts_are_no_deadline_served_in_the_process_or_relayed(self):
        cases = ["5S", "8761H", "2562047H", "2562048H", "99999999H", "99999999M"]
        tmp = tempfile.mkdtemp(prefix="unicorv-timeouts-")
        self.addCleanup(shutil.rmtree, tmp, True)
        certs = os.path.join(self.store.state, "certs")
        for value in cases:
            key = b"/timeout/" + value.encode()
            # A Put is served in the process; Status is relayed.
            for method, msg in (("KV/Put", pb.PutRequest(key=key, value=b"v")), ("Maintenance/Status",
                                                                                pb.StatusRequest())):
                with self.subTest(value=value, method=method):
                    req = os.path.join(tmp, "req.bin")
                    with open(req, "wb") as f:
                        f.write(grpc_frame(msg))
                    r = subprocess.run(["curl", "-sS", "-v", "--http2", "--cacert", os.path.join(certs, "hoard-ca.crt"),
                                        "--cert", os.path.join(certs, "hoard-client.crt"), "--key",
                                        os.path.join(certs, "hoard-client.key"), "-o", os.devnull,
                                        "-H", "Content-Type: application/grpc", "-H", "TE: trailers",
                                        "-H", "grpc-timeout: " + value, "--data-binary", "@" + req,
                                        self.store.client_url + "/hoardserverpb." + method],
                                       capture_output=True, timeout=T)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertRegex(r.stderr.decode(errors="replace"), r"< grpc-status: 0\r?\n")
        got = self.store.stub("KV").Range(pb.RangeRequest(key=b"/timeout/", range_end=b"/timeout0"), timeout=T)
        self.assertEqual(sorted(kv.key for kv in got.kvs), sorted(b"/timeout/" + v.encode() for v in cases))

if __name__ == "__main__":
    unittest.main()
