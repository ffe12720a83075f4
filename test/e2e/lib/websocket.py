"""A WebSocket client over TLS written from the framing rules with Python's
socket and ssl modules: the upgrade, then whole frames read.

    ws = Socket(port, ctx, "/api/v1/namespaces/ns/configmaps?watch=1")
    assert ws.status == 101
    op, payload = ws.message()
"""
import base64
import os
import socket
import struct


class Socket:
    """One WebSocket over TLS: the handshake, then whole frames read."""

    def __init__(self, port, ctx, path, rcvbuf=None, read=True, protocol=None):
        """`rcvbuf`: the receive buffer's size, set before the connection;
        without `read` the upgrade's answer is left unread (status None,
        read_head reads it); `protocol`: the sub-protocol asked for."""
        raw = socket.socket()
        if rcvbuf:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.settimeout(60)
        raw.connect(("127.0.0.1", port))
        self.s = ctx.wrap_socket(raw, server_hostname="localhost")
        host = "localhost:%d" % port
        key = base64.b64encode(os.urandom(16)).decode()
        extra = "Sec-WebSocket-Protocol: %s\r\n" % protocol if protocol else ""
        self.s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n%sOrigin: https://%s\r\n\r\n" %
                        (path, host, key, extra, host)).encode())
        self.buf = b""
        self.head = b""
        self.status = None
        if read:
            self.read_head()

    def read_head(self):
        """Reads the upgrade's answer; keeps its head (`head`), sets and gives
        its status."""
        while b"\r\n\r\n" not in self.buf:
            d = self.s.recv(4096)
            if not d:
                raise AssertionError("the connection ended in the handshake: %r" % self.buf)
            self.buf += d
        self.head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.status = int(self.head.split(b" ", 2)[1])
        return self.status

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
        """Sends a close frame of `code`."""
        mask = os.urandom(4)
        payload = struct.pack("!H", code)
        self.s.sendall(bytes([0x88, 0x80 | len(payload)]) + mask +
                       bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))
