"""Watches on the real unicorv binary hold no thread each.

WebSocket watches of the watch cache: four
users with the view role open 120 watches of config maps over WebSocket
(TLS, a client over Python's socket and ssl modules), and

- each gets the event of a config map made after they opened, one message
  each;
- the process has about as many threads with them open as before (fewer
  than 30 more); before, each held two (one writing, one reading);
- a client that closes its side gets the server's close, and then the
  connection's end."""
import base64
import json
import os
import socket
import ssl
import struct
import unittest

from lib import bigmaps
from lib.wait import until

USERS = ["ws-watcher-%d" % i for i in range(4)]
PER_USER = 30
NS = "wswatch"
WATCH = "/api/v1/namespaces/%s/configmaps?watch=1" % NS


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class Socket:
    """One WebSocket over TLS: the handshake, then whole frames read."""

    def __init__(self, port, ctx, path, rcvbuf=None, read=True):
        """`rcvbuf`: the receive buffer's size, set before the connection;
        without `read` the upgrade's answer is left unread (status None)."""
        raw = socket.socket()
        if rcvbuf:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.settimeout(60)
        raw.connect(("127.0.0.1", port))
        self.s = ctx.wrap_socket(raw, server_hostname="localhost")
        host = "localhost:%d" % port
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\nOrigin: https://%s\r\n\r\n" %
                        (path, host, key, host)).encode())
        self.buf = b""
        self.status = None
        if not read:
            return
        while b"\r\n\r\n" not in self.buf:
            d = self.s.recv(4096)
            if not d:
                raise AssertionError("the connection ended in the handshake: %r" % self.buf)
            self.buf += d
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ", 2)[1])

    def exact(self, n):
        while len(self.buf) < n:
            d = self.s.recv(1 << 16)
            if not d:
                raise EOFError
            self.buf += d
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def message(self):
        """(opcode, payload) of the next frame."""
        b0, b1 = self.exact(2)
        n = b1 & 0x7F
        if n == 126:
            n, = struct.unpack("!H", self.exact(2))
        elif n == 127:
            n, = struct.unpack("!Q", self.exact(8))
        return b0 & 0x0F, self.exact(n)

    def close(self, code=1000):
        mask = os.urandom(4)
        payload = struct.pack("!H", code)
        self.s.sendall(bytes([0x88, 0x80 | len(payload)]) + mask +
                       bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))


class WebSocketWatchesTest(bigmaps.ViewersTest):
    NS = NS
    VIEWERS = USERS

    def test_websocket_watches_hold_no_thread_each(self):
        pid = self.u.proc.pid
        # One first, so the pieces every watch shares exist.
        first = Socket(self.u.port, self.contexts[USERS[0]], WATCH)
        self.assertEqual(first.status, 101)
        before = threads(pid)
        socks = []
        try:
            for u in USERS:
                for _ in range(PER_USER):
                    socks.append(Socket(self.u.port, self.contexts[u], WATCH))
            self.assertEqual([s.status for s in socks], [101] * len(socks))
            s, b = self.u.request("POST", "/api/v1/namespaces/%s/configmaps" % NS,
                                  {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "seen"}})
            self.assertEqual(s, 201, b)
            for ws in socks:
                op, data = ws.message()
                self.assertEqual(op, 1, data[:200])
                ev = json.loads(data)
                self.assertEqual((ev["type"], ev["object"]["metadata"]["name"]), ("ADDED", "seen"))
            after = threads(pid)
            self.assertLess(after, before + 30, "threads: %d before, %d with %d more WebSocket watches" %
                            (before, after, len(socks)))

            first.close()
            op, data = first.message()
            if op == 1:  # its own event of the map, sent before
                op, data = first.message()
            self.assertEqual((op, struct.unpack("!H", data[:2])[0]), (8, 1000))
            with self.assertRaises(EOFError, msg="the connection goes on after the close"):
                first.exact(1)
        finally:
            for ws in socks + [first]:
                ws.s.close()

    def test_watches_the_store_serves_hold_no_thread_each(self):
        """Events have no watch cache: their watches come straight from the
        store. 60 over HTTP/1.1 never read (4 KB receive buffers) and 60
        over WebSocket never read, while 300 events of 2 KB are made: the
        process holds fewer than 30 threads more than with one such watch.
        Before, each held a handler thread for its life, and each whose
        client fell behind one more waiting for room in its queue."""
        pid = self.u.proc.pid
        events = "/api/v1/namespaces/%s/events" % NS
        first = Socket(self.u.port, self.contexts[USERS[0]], events + "?watch=1")
        self.assertEqual(first.status, 101)
        before = threads(pid)
        conns, began = bigmaps.open_silent(self.u.port, self.contexts, USERS, 15, events + "?watch=1")
        socks = []
        try:
            until("every HTTP watch to begin", lambda: began()[0], 60)
            for u in USERS:
                for _ in range(15):
                    socks.append(Socket(self.u.port, self.contexts[u], events + "?watch=1"))
            self.assertEqual([s.status for s in socks], [101] * len(socks))
            for i in range(300):
                s, b = self.u.request("POST", events, {
                    "apiVersion": "v1", "kind": "Event", "metadata": {"name": "e-%d" % i},
                    "involvedObject": {"kind": "ConfigMap", "namespace": NS, "name": "x"},
                    "reason": "Test", "message": "m" * 2048})
                self.assertEqual(s, 201, b)
            after = threads(pid)
            self.assertLess(after, before + 30, "threads: %d before, %d with %d more watches of events" %
                            (before, after, len(conns) + len(socks)))
            # The first, read, is whole and in order.
            names = []
            while len(names) < 300:
                op, data = first.message()
                self.assertEqual(op, 1, data[:200])
                names.append(json.loads(data)["object"]["metadata"]["name"])
            self.assertEqual(names, ["e-%d" % i for i in range(300)])
        finally:
            for c in conns + [ws.s for ws in socks + [first]]:
                c.close()


if __name__ == "__main__":
    unittest.main()
