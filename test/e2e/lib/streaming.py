"""Clients of the streaming subresources (exec, attach, port forwarding)
written from the framing rules: an HTTP/1.1 upgrade over TLS, SPDY/3.1
streams on the SPDY tests' independent Python peer, and WebSocket frames.

    sock, fields, rest = upgrade(ctx, port, path, spdy_headers(V4))
    c = SpdyClient(sock, rest); out = c.open({"streamtype": "stdout"})
"""
import base64
import hashlib
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..",
                                                "machinery", "util", "httpstream", "spdy")))
from spdy_peer import FIN, Peer  # noqa: E402

from lib.wait import until  # noqa: E402

V4 = "v4.channel.cvz.internal"
PORT_FORWARD = "portforward.cvz.internal"


class Refused(Exception):
    def __init__(self, status, body):
        super().__init__("%d %s" % (status, body))
        self.status, self.body = status, body


def spdy_headers(protocol=V4):
    return [("Connection", "Upgrade"), ("Upgrade", "SPDY/3.1"), ("X-Stream-Protocol-Version", protocol)]


def upgrade(ctx, port, path, headers, method="POST", host="127.0.0.1", server_name="localhost"):
    """A TLS connection to host:port that asked for `path` with these
    upgrade headers: (socket, answer headers, bytes read past the head)."""
    raw = socket.create_connection((host, port), timeout=60)
    sock = ctx.wrap_socket(raw, server_hostname=server_name)
    req = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, path, server_name)
    if method == "POST":
        req += "Content-Length: 0\r\n"
    req += "".join("%s: %s\r\n" % kv for kv in headers)
    sock.sendall((req + "\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise Refused(0, buf.decode("latin-1"))
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        fields.setdefault(k.strip().lower(), []).append(v.strip())
    if status != 101:
        body = rest
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                body += chunk
        except OSError:
            pass
        raise Refused(status, body.decode("latin-1"))
    return sock, fields, rest


class SpdyClient:
    """Streams over the Python peer's framing: opens streams, sends data,
    and collects each stream's data until its FIN (or reset)."""

    def __init__(self, sock, rest):
        self.peer = Peer(sock)
        self.peer.buf = rest
        self.next_id = 1
        self.data, self.done, self.replied = {}, set(), set()
        # The send windows the peer gave (stream 0: the session's), from the
        # protocol's first 64 KiB; the peer's own may be larger.
        self.window = {0: 65536}

    def open(self, headers, fin=False):
        sid = self.next_id
        self.next_id += 2
        self.peer.control(1, FIN if fin else 0,
                          struct.pack(">IIBB", sid, 0, 0, 0) + self.peer.headers_out(headers))
        self.data[sid] = b""
        self.window[sid] = 65536
        until("the reply to stream %d" % sid, lambda: self.pump_until(lambda: sid in self.replied), 60)
        return sid

    def send(self, sid, payload, fin=False):
        self.peer.data(sid, FIN if fin else 0, payload)

    def pump_until(self, cond):
        while not cond():
            f = self.peer.read_frame()
            if f is None:
                return cond()
            if f["type"] == "SYN_REPLY":
                self.replied.add(f["stream"])
            elif f["type"] == "DATA":
                d = f["data"].encode("latin-1")
                self.data[f["stream"]] = self.data.get(f["stream"], b"") + d
                if d:  # give the credit back, so long answers keep coming
                    self.peer.control(9, 0, struct.pack(">II", f["stream"], len(d)))
                    self.peer.control(9, 0, struct.pack(">II", 0, len(d)))
                if f["flags"] & FIN:
                    self.done.add(f["stream"])
            elif f["type"] == "WINDOW_UPDATE":
                self.window[f["stream"]] = self.window.get(f["stream"], 0) + f["delta"]
            elif f["type"] == "RST_STREAM":
                self.done.add(f["stream"])
                self.replied.add(f["stream"])
            elif f["type"] == "GOAWAY":
                return cond()
        return True

    def read_all(self, *sids):
        self.pump_until(lambda: all(s in self.done for s in sids))
        return [self.data[s] for s in sids]


def ws_upgrade(ctx, port, path, protocol, host="127.0.0.1", server_name="localhost"):
    key = base64.b64encode(os.urandom(16)).decode()
    sock, fields, rest = upgrade(ctx, port, path, [("Connection", "Upgrade"), ("Upgrade", "websocket"),
                                                   ("Sec-WebSocket-Key", key), ("Sec-WebSocket-Version", "13"),
                                                   ("Sec-WebSocket-Protocol", protocol)], method="GET",
                                 host=host, server_name=server_name)
    want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    assert fields.get("sec-websocket-accept") == [want], fields
    return sock, fields["sec-websocket-protocol"][0], rest


def ws_send(sock, channel, data):
    """One masked binary frame for `channel` (0: standard input)."""
    payload = bytes([channel]) + data
    n = len(payload)
    head = bytes([0x82])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    mask = os.urandom(4)
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def ws_messages(sock, rest):
    """Every (channel, data) the server sends until it closes."""
    buf, out = [rest], []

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
            return out
        op, n = h[0] & 0x0F, h[1] & 0x7F
        if n == 126:
            (n,) = struct.unpack(">H", need(2))
        elif n == 127:
            (n,) = struct.unpack(">Q", need(8))
        payload = need(n) if n else b""
        if op == 0x8:
            mask = os.urandom(4)
            sock.sendall(bytes([0x88, 0x80 | 2]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload[:2])))
            return out
        if op in (0x1, 0x2) and payload:
            out.append((payload[0], payload[1:]))
