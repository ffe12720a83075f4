"""Clients that hold the store's TLS client port: a thousand plain sockets
that never start their handshake do not shut out an operator's certificate
call (nor the API server's port), each is ended by the handshake deadline,
and HTTP/2 connections with no open stream are closed after the idle
setting, whether split request by request or handed to the gRPC server
whole; a watch that stays open is not."""
import os
import resource
import select
import socket
import ssl
import subprocess
import threading
import time
import unittest

from hoardproc import Store, grpc, pb, pbg
from lib.apiproc import Unicorv
from one_port_test import PREFACE, grpc_frame, h2_frame, hpack_literal

IDLE_MS = 1500
SILENT = 1000
T = 30  # seconds any one wait may take


def read_to_end(c, timeout=T):
    """Reads until the server closes `c`; its bytes, or None when it was
    still open after `timeout` seconds."""
    got = b""
    deadline = time.time() + timeout
    while time.time() < deadline:
        c.settimeout(max(0.1, deadline - time.time()))
        try:
            data = c.recv(65536)
        except socket.timeout:
            return None
        except (ConnectionResetError, ssl.SSLError):
            return got
        if not data:
            return got
        got += data
    return None


def frames(buf):
    """The whole HTTP/2 frames in `buf`: (type, flags, stream, payload)."""
    out = []
    while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
        n = int.from_bytes(buf[:3], "big")
        out.append((buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7fffffff, buf[9:9 + n]))
        buf = buf[9 + n:]
    return out


class Port:
    """The store's TLS client port and the client pair the launcher writes."""

    def __init__(self, port, certs):
        self.port = port
        self.certs = certs

    def cert(self, name):
        return os.path.join(self.certs, name)

    def h2(self):
        c = socket.create_connection(("127.0.0.1", self.port), timeout=T)
        ctx = ssl.create_default_context(cafile=self.cert("hoard-ca.crt"))
        ctx.check_hostname = False
        ctx.load_cert_chain(self.cert("hoard-client.crt"), self.cert("hoard-client.key"))
        ctx.set_alpn_protocols(["h2"])
        c = ctx.wrap_socket(c)
        assert c.selected_alpn_protocol() == "h2"
        return c

    def channel(self):
        def read(name):
            with open(self.cert(name), "rb") as f:
                return f.read()
        creds = grpc.ssl_channel_credentials(read("hoard-ca.crt"), read("hoard-client.key"), read("hoard-client.crt"))
        return grpc.secure_channel("127.0.0.1:%d" % self.port, creds)

    def curl(self, path):
        """The operator's call: its status and body."""
        r = subprocess.run(["curl", "-sS", "--max-time", str(T), "--cacert", self.cert("hoard-ca.crt"), "--cert",
                            self.cert("hoard-client.crt"), "--key", self.cert("hoard-client.key"), "-w", "\n%{http_code}",
                            "https://127.0.0.1:%d%s" % (self.port, path)], capture_output=True, text=True, timeout=2 * T)
        body, _, code = r.stdout.rpartition("\n")
        return r.returncode, code, body, r.stderr


class IdleCases:
    """Cases for a class whose `port` is a Port served with IDLE_MS."""

    def range_call(self):
        common = b"\x87" + hpack_literal(b":authority", b"127.0.0.1")  # :scheme https
        headers = (b"\x83" + hpack_literal(b":path", b"/hoardserverpb.KV/Range") + common +
                   hpack_literal(b"content-type", b"application/grpc") + hpack_literal(b"te", b"trailers"))
        return h2_frame(0x1, 0x4, 1, headers) + h2_frame(0x0, 0x1, 1, grpc_frame(pb.RangeRequest(key=b"/idle")))

    def test_http2_connections_with_no_open_stream_are_closed_after_the_idle_setting(self):
        cases = [
            ("silent after its preface", b""),
            ("silent after a gRPC call", self.range_call()),
        ]
        for name, sent in cases:
            with self.subTest(name), self.port.h2() as c:
                start = time.monotonic()
                c.sendall(PREFACE + h2_frame(0x4, 0, 0, b"") + sent)
                got = read_to_end(c)
                self.assertIsNotNone(got, "still open after %d s" % T)
                # Closed for being idle, not cut early: a call sent was answered.
                self.assertGreaterEqual(time.monotonic() - start, IDLE_MS / 1000 * 0.9)
                if sent:
                    # The answer's message, then its trailers ending the stream.
                    on_call = [(kind, flags) for kind, flags, stream, _ in frames(got) if stream == 1]
                    self.assertIn(0x0, [kind for kind, _ in on_call], on_call)
                    self.assertIn((0x1, 0x5), [(kind, flags & 0x5) for kind, flags in on_call], on_call)

    def test_a_watch_that_stays_open_is_kept_past_the_idle_setting(self):
        key = b"/idle/watch/%s" % type(self).__name__.encode()
        with self.port.channel() as ch:
            created, done = threading.Event(), threading.Event()
            got = []

            def requests():
                yield pb.WatchRequest(create_request=pb.WatchCreateRequest(key=key))
                done.wait(3 * T)

            stream = pbg.WatchStub(ch).Watch(requests(), timeout=3 * T)

            def read():
                for resp in stream:
                    if resp.created:
                        created.set()
                    got.extend(ev.kv.value for ev in resp.events)
                    if got:
                        done.set()
                        return

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            self.assertTrue(created.wait(T))
            # Three idle periods with the watch open and nothing on it.
            time.sleep(3 * IDLE_MS / 1000)
            with self.port.channel() as other:
                pbg.KVStub(other).Put(pb.PutRequest(key=key, value=b"after"), timeout=T)
            self.assertTrue(done.wait(T), "the watch was cut")
            stream.cancel()
            reader.join(T)
        self.assertEqual(got, [b"after"])


class LauncherPortTest(IdleCases, unittest.TestCase):
    """The whole binary as the launcher sets it up, its store port over TLS."""

    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        cls.u.start("--extra-config", "hoard.ClientHTTP2IdleTimeoutMs=%d" % IDLE_MS)
        cls.port = Port(int(cls.u.client_url.rsplit(":", 1)[1]), os.path.join(cls.u.state, "certs"))

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def test_silent_plain_sockets_do_not_shut_out_a_certificate_call(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < SILENT + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4 * SILENT), hard))
        silent = []
        try:
            for _ in range(SILENT):
                silent.append(socket.create_connection(("127.0.0.1", self.port.port), timeout=T))
            code, status, body, err = self.port.curl("/version")
            self.assertEqual((code, status), (0, "200"), err)
            self.assertIn('"hoardserver"', body)
            # The API server's port answers beside it.
            s, b = self.u.request("GET", "/version")
            self.assertEqual(s, 200, b)
            # Every silent one is ended: the longest waiters by newcomers,
            # the rest at the handshake deadline, long before the idle time-out.
            poll = select.poll()
            for c in silent:
                poll.register(c, select.POLLIN)
            open_ = {c.fileno() for c in silent}
            deadline = time.time() + T
            while open_ and time.time() < deadline:
                for fd, _ in poll.poll(1000):
                    poll.unregister(fd)
                    open_.discard(fd)
            self.assertEqual(len(open_), 0, "%d silent sockets still open" % len(open_))
        finally:
            for c in silent:
                c.close()


class HandoverPortTest(IdleCases, unittest.TestCase):
    """A connection that opens with a gRPC call (or sends nothing for a
    second) handed to the gRPC server whole."""

    @classmethod
    def setUpClass(cls):
        cls.store = Store(tls=True, extra=["hoard.ClientGRPCHandover=true",
                                           "hoard.ClientHTTP2IdleTimeoutMs=%d" % IDLE_MS]).start()
        cls.port = Port(cls.store.port, os.path.join(cls.store.state, "certs"))

    @classmethod
    def tearDownClass(cls):
        rc = cls.store.stop()
        cls.store.remove()
        assert rc == 0, rc


if __name__ == "__main__":
    unittest.main()
