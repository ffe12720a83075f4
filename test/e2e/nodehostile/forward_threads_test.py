"""A user with the edit role holds 16 WebSocket port forwards of 4 ports
each open to a pod's web server through the API server, on the real unicorv
binary with the pod on the test bed's private engine. The node agent copies
each forwarded port on its connections' loops and times the idle session
out with a timer: a session holds its handler alone, no thread a port, none
reading the client nor watching it idle, so the agent's handler threads
(those a session starts carry their name) grow by fewer than one and a half
a session. Before, a session held its handler, a reader, an idle watch and
two threads a port (eleven each here). Each port still answers with the framing clients
know: the port's two bytes first on its data and error channels, the pod's
bytes on the data channel (raw or base64), a port nobody listens on named on
its error channel, and a normal close once every port ended. And what a
client sends to a port whose pod reads nothing waits in the sockets, not
in the process's memory."""
import base64
import os
import struct
import threading
import unittest

from lib import bigmaps, node, streaming, threads
from lib.node import BUSYBOX
from lib.wait import until
from unread_sessions_test import allocated_bytes

POD = "web"
WEB_PORT = 8080
CLOSED_PORT = 8081
# Accepts one connection and never reads it.
SINK_PORT = 9090
FLOOD_MB = 64
SESSIONS = 16
PORTS = 4
BINARY = streaming.V4
BASE64 = "v4.base64.channel.cvz.internal"
FORWARD = "/api/v1/namespaces/default/pods/%s/portforward?" % POD


def send(sock, channel, data, text):
    """One masked frame for `channel`: binary, or base64 text."""
    if text:
        op, payload = 0x81, str(channel).encode() + base64.b64encode(data)
    else:
        op, payload = 0x82, bytes([channel]) + data
    n = len(payload)
    head = bytes([op])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    mask = os.urandom(4)
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def session(sock, rest, text):
    """Every (channel, data) the server sends, decoded, and its close code
    (None: the connection ended without one)."""
    buf, out = [rest], []
    sock.settimeout(120)

    def need(n):
        while len(buf[0]) < n:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            buf[0] += chunk
        got, buf[0] = buf[0][:n], buf[0][n:]
        return got

    while True:
        h = need(2)
        if h is None:
            return out, None
        op, n = h[0] & 0x0F, h[1] & 0x7F
        if n == 126:
            (n,) = struct.unpack(">H", need(2))
        elif n == 127:
            (n,) = struct.unpack(">Q", need(8))
        payload = need(n) if n else b""
        if op == 0x8:
            mask = os.urandom(4)
            sock.sendall(bytes([0x88, 0x80 | 2]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload[:2])))
            return out, struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
        if op in (0x1, 0x2) and payload:
            if text:
                out.append((payload[0] - ord("0"), base64.b64decode(payload[1:])))
            else:
                out.append((payload[0], payload[1:]))


class ForwardThreadsTest(node.BedCase):
    @classmethod
    def prepare(cls):
        node.running_pod(cls.u, POD, [
            {"name": "web", "image": BUSYBOX, "imagePullPolicy": "Never",
             "command": ["httpd", "-f", "-p", str(WEB_PORT), "-h", "/etc"]},
            {"name": "sink", "image": BUSYBOX, "imagePullPolicy": "Never",
             "command": ["nc", "-l", "-p", str(SINK_PORT), "-e", "sleep", "3600"]}])
        cls.ctx = bigmaps.allowed_users(cls.u, cls.work.name, "forward-threads", ["editor"],
                                        "/api/v1/namespaces/default/pods/" + POD, role="edit")["editor"]

    def forward(self, ports, protocol=BINARY):
        sock, proto, rest = streaming.ws_upgrade(self.ctx, self.u.port,
                                                 FORWARD + "&".join("ports=%d" % p for p in ports), protocol)
        self.assertEqual(proto, protocol)
        return sock, rest

    def test_ports_answer_in_the_framing_clients_know(self):
        cases = [
            ("binary, one port", BINARY, [WEB_PORT]),
            ("base64, one port", BASE64, [WEB_PORT]),
            ("binary, two ports", BINARY, [WEB_PORT, WEB_PORT]),
            ("binary, a closed port beside an open one", BINARY, [WEB_PORT, CLOSED_PORT]),
            ("base64, a closed port", BASE64, [CLOSED_PORT]),
        ]
        for name, protocol, ports in cases:
            with self.subTest(name):
                text = protocol == BASE64
                sock, rest = self.forward(ports, protocol)
                try:
                    for i, p in enumerate(ports):
                        if p == WEB_PORT:
                            send(sock, 2 * i, b"GET /hostname HTTP/1.0\r\n\r\n", text)
                    msgs, code = session(sock, rest, text)
                finally:
                    sock.close()
                self.assertEqual(code, 1000, msgs)
                for i, p in enumerate(ports):
                    data = [d for ch, d in msgs if ch == 2 * i]
                    errors = [d for ch, d in msgs if ch == 2 * i + 1]
                    prefix = struct.pack("<H", p)
                    self.assertEqual(data[:1], [prefix], (name, i, msgs))
                    self.assertEqual(errors[:1], [prefix], (name, i, msgs))
                    if p == WEB_PORT:
                        self.assertIn(b"200 OK", b"".join(data[1:]), (name, i, msgs))
                        self.assertEqual(errors[1:], [], (name, i, msgs))
                    else:
                        self.assertEqual(data[1:], [], (name, i, msgs))
                        self.assertEqual(len(errors), 2, (name, i, msgs))
                        self.assertTrue(errors[1].startswith(b"error forwarding port %d to pod " % p), errors)

    def test_open_forwards_hold_no_thread_a_port(self):
        pid = self.u.proc.pid
        base = threads.named(pid, "http-handler")
        socks = []
        try:
            for _ in range(SESSIONS):
                socks.append(self.forward([WEB_PORT] * PORTS))
            # Each session forwards: its last port answers while all stay open.
            for sock, rest in (socks[0], socks[-1]):
                send(sock, 2 * (PORTS - 1), b"GET /hostname HTTP/1.0\r\n\r\n", False)
                got = b""
                sock.settimeout(60)
                while b"200 OK" not in got:
                    chunk = sock.recv(65536)
                    self.assertTrue(chunk, "the session ended before the answer: %r" % got)
                    got += chunk
            grown = threads.named(pid, "http-handler") - base
            self.assertLess(grown, SESSIONS * 3 // 2, "handler threads grown by %d for %d sessions of %d ports" % (
                grown, SESSIONS, PORTS))
        finally:
            for sock, _ in socks:
                sock.close()
        # Once the clients went, the sessions' threads go too.
        threads.until_fewer(pid, "http-handler", base + SESSIONS, "the sessions' threads to go", 60)
        self.assertIsNone(self.u.proc.poll(), "the process ended")

    def test_a_pod_that_reads_nothing_holds_the_client_back(self):
        """What the client sends past what the pod took waits in the
        sockets: the process's live allocations grow by far less than the
        flood, and the flood never goes in whole (the API server's relay
        lets the client go once its agent side took nothing for a while)."""
        sanitized = bool(os.environ.get("ASAN_OPTIONS"))
        base = allocated_bytes(self.u)
        sock, _ = self.forward([SINK_PORT])
        chunk = b"x" * (64 << 10)
        failed = []

        def flood():
            try:
                for _ in range((FLOOD_MB << 20) // len(chunk)):
                    send(sock, 0, chunk, False)
            except OSError as e:
                failed.append(e)
        sender = threading.Thread(target=flood, daemon=True)
        sender.start()
        peak = [0]

        def sent():
            peak[0] = max(peak[0], allocated_bytes(self.u) - base)
            return not sender.is_alive()
        try:
            until("the flood to end", sent, 180, pause=0.5)
            self.assertTrue(failed, "all %d MB went in to a pod that reads nothing" % FLOOD_MB)
            if not sanitized:
                self.assertLess(peak[0], 32 << 20, "live allocations' growth in bytes")
        finally:
            sock.close()
            sender.join(60)
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
