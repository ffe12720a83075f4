"""Watches over WebSocket in the real binary: every event arrives as one text
message holding the JSON event and its line feed, with the object's self
link; what the client sends is dropped and does not end the stream; the
client's close frame is answered; an upgrade without an Origin, or from
another site, is refused with 403."""
import base64
import json
import os
import struct
import unittest

from lib import streaming
from lib.apiproc import Unicorv

PATH = "/api/v1/namespaces/wsw/configmaps"


def masked(opcode, payload):
    mask = os.urandom(4)
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Frames:
    """Server frames one at a time: (opcode, payload)."""

    def __init__(self, sock, rest):
        self.sock, self.buf = sock, rest

    def need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed")
            self.buf += chunk
        got, self.buf = self.buf[:n], self.buf[n:]
        return got

    def next(self):
        h = self.need(2)
        n = h[1] & 0x7F
        if n == 126:
            (n,) = struct.unpack(">H", self.need(2))
        elif n == 127:
            (n,) = struct.unpack(">Q", self.need(8))
        return h[0] & 0x0F, self.need(n) if n else b""


class WebSocketWatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.u = Unicorv()
        try:
            cls.u.start()
            cls.u.namespace("wsw")
        except Exception:
            cls.u.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()

    def watch(self, origin, connection="Upgrade"):
        s, b = self.u.request("GET", PATH)
        self.assertEqual(s, 200, b)
        headers = [("Connection", connection), ("Upgrade", "websocket"),
                   ("Sec-WebSocket-Key", base64.b64encode(os.urandom(16)).decode()),
                   ("Sec-WebSocket-Version", "13"), ("Accept", "application/json")]
        if origin:
            headers.append(("Origin", origin))
        path = "%s?watch=true&resourceVersion=%s" % (PATH, b["metadata"]["resourceVersion"])
        return streaming.upgrade(self.u.context(), self.u.port, path, headers, method="GET")

    def create(self, name):
        s, b = self.u.request("POST", PATH, {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": name}})
        self.assertEqual(s, 201, b)

    def event(self, frames):
        opcode, payload = frames.next()
        self.assertEqual(opcode, 0x1, payload)  # text
        self.assertTrue(payload.endswith(b"\n"), payload)
        self.assertEqual(payload.count(b"\n"), 1, payload)
        return json.loads(payload)

    def test_events_as_text_messages_until_the_client_closes(self):
        sock, _, rest = self.watch("https://localhost")
        try:
            frames = Frames(sock, rest)
            self.create("first")
            ev = self.event(frames)
            self.assertEqual((ev["type"], ev["object"]["metadata"]["name"]), ("ADDED", "first"))
            self.assertEqual(ev["object"]["metadata"]["selfLink"], PATH + "/first")
            # A message from the client is dropped; the stream goes on.
            sock.sendall(masked(0x1, b"hello"))
            self.create("second")
            ev = self.event(frames)
            self.assertEqual((ev["type"], ev["object"]["metadata"]["name"]), ("ADDED", "second"))
            sock.sendall(masked(0x8, struct.pack(">H", 1000)))
            while True:  # events that were on their way, then the close
                opcode, _ = frames.next()
                if opcode == 0x8:
                    break
                self.assertEqual(opcode, 0x1)
        finally:
            sock.close()

    def test_an_upgrade_without_a_same_site_origin_is_refused(self):
        for origin in (None, "https://elsewhere.example", "not a url"):
            with self.subTest(origin=origin):
                with self.assertRaises(streaming.Refused) as refused:
                    # "close": the refusal's connection ends with its answer.
                    sock, _, _ = self.watch(origin, connection="Upgrade, close")
                    sock.close()
                self.assertEqual(refused.exception.status, 403)


if __name__ == "__main__":
    unittest.main()
