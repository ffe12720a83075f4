#!/usr/bin/env python3
"""An independent SPDY/3.1 peer for the tests, written from the framing rules.

usage: spdy_peer.py serve FD   -- answer streams on FD: reply, echo data upper-cased
       spdy_peer.py client FD  -- open one stream on FD, send data, read the echo

Either way it prints, as JSON on stdout, every frame it decoded.
"""
import json
import os
import socket
import struct
import sys
import zlib

WORDS = ("options head post put delete trace accept accept-charset accept-encoding accept-language "
         "accept-ranges age allow authorization cache-control connection content-base content-encoding "
         "content-language content-length content-location content-md5 content-range content-type date etag "
         "expect expires from host if-match if-modified-since if-none-match if-range if-unmodified-since "
         "last-modified location max-forwards pragma proxy-authenticate proxy-authorization range referer "
         "retry-after server te trailer transfer-encoding upgrade user-agent vary via warning www-authenticate "
         "method get status").split() + ["200 OK", "version", "HTTP/1.1", "url", "public", "set-cookie",
                                        "keep-alive", "origin"]
TAIL = ("100101201202205206300302303304305306307402405406407408409410411412413414415416417502504505"
        "203 Non-Authoritative Information204 No Content301 Moved Permanently400 Bad Request401 Unauthorized"
        "403 Forbidden404 Not Found500 Internal Server Error501 Not Implemented503 Service Unavailable"
        "Jan Feb Mar Apr May Jun Jul Aug Sept Oct Nov Dec 00:00:00 Mon, Tue, Wed, Thu, Fri, Sat, Sun, GMT"
        "chunked,text/html,image/png,image/jpg,image/gif,application/xml,application/xhtml+xml,text/plain,"
        "text/javascript,publicprivatemax-age=gzip,deflate,sdchcharset=utf-8charset=iso-8859-1,utf-,*,enq=0.")
DICT = b"".join(struct.pack(">I", len(w)) + w.encode() for w in WORDS) + TAIL.encode()

TYPES = {1: "SYN_STREAM", 2: "SYN_REPLY", 3: "RST_STREAM", 4: "SETTINGS", 6: "PING", 7: "GOAWAY",
         8: "HEADERS", 9: "WINDOW_UPDATE"}
FIN = 1


class Peer:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.inflate = zlib.decompressobj(zdict=DICT)
        self.deflate = zlib.compressobj(zdict=DICT)
        self.log = []

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def headers_in(self, block):
        raw = self.inflate.decompress(block)
        (count,), at, out = struct.unpack_from(">I", raw), 4, {}
        for _ in range(count):
            (n,) = struct.unpack_from(">I", raw, at)
            name = raw[at + 4:at + 4 + n].decode()
            at += 4 + n
            (n,) = struct.unpack_from(">I", raw, at)
            out[name] = raw[at + 4:at + 4 + n].decode().split("\0")
            at += 4 + n
        return out

    def headers_out(self, headers):
        raw = struct.pack(">I", len(headers))
        for name, value in headers.items():
            raw += struct.pack(">I", len(name)) + name.encode() + struct.pack(">I", len(value)) + value.encode()
        return self.deflate.compress(raw) + self.deflate.flush(zlib.Z_SYNC_FLUSH)

    def read_frame(self):
        head = self.read_exact(8)
        if head is None:
            return None
        (w0, w1) = struct.unpack(">II", head)
        flags, length = w1 >> 24, w1 & 0xFFFFFF
        payload = self.read_exact(length) if length else b""
        if not w0 & 0x80000000:
            f = {"type": "DATA", "stream": w0 & 0x7FFFFFFF, "flags": flags, "data": payload.decode("latin-1")}
        else:
            version, ftype = (w0 >> 16) & 0x7FFF, w0 & 0xFFFF
            assert version == 3, version
            f = {"type": TYPES[ftype], "flags": flags}
            if ftype == 1:
                f["stream"], f["assoc"] = struct.unpack_from(">II", payload)
                f["priority"] = payload[8] >> 5
                f["headers"] = self.headers_in(payload[10:])
            elif ftype in (2, 8):
                (f["stream"],) = struct.unpack_from(">I", payload)
                f["headers"] = self.headers_in(payload[4:])
            elif ftype == 3:
                f["stream"], f["status"] = struct.unpack(">II", payload)
            elif ftype == 6:
                (f["id"],) = struct.unpack(">I", payload)
            elif ftype == 7:
                f["last_good"], f["status"] = struct.unpack(">II", payload)
            elif ftype == 9:
                f["stream"], f["delta"] = struct.unpack(">II", payload)
        self.log.append(f)
        return f

    def control(self, ftype, flags, payload):
        self.sock.sendall(struct.pack(">II", 0x80030000 | ftype, (flags << 24) | len(payload)) + payload)

    def data(self, stream, flags, payload):
        self.sock.sendall(struct.pack(">II", stream, (flags << 24) | len(payload)) + payload)


def serve(peer):
    # Echoes respect the windows the other side grants: queued until credit.
    window = {0: 65536}
    queue = []  # (stream, flags, bytes)

    def flush():
        while queue:
            stream, flags, payload = queue[0]
            n = min(len(payload), window.get(stream, 0), window[0])
            if payload and n == 0:
                return
            peer.data(stream, flags if n == len(payload) else 0, payload[:n])
            window[stream] = window.get(stream, 0) - n
            window[0] -= n
            if n == len(payload):
                queue.pop(0)
            else:
                queue[0] = (stream, flags, payload[n:])

    while True:
        f = peer.read_frame()
        if f is None or f["type"] == "GOAWAY":
            break
        if f["type"] == "SYN_STREAM":
            window[f["stream"]] = 65536
            peer.control(2, 0, struct.pack(">I", f["stream"]) + peer.headers_out({"x-peer": "python"}))
        elif f["type"] == "DATA":
            if f["data"]:
                queue.append((f["stream"], 0, f["data"].upper().encode("latin-1")))
                peer.control(9, 0, struct.pack(">II", f["stream"], len(f["data"])))
                peer.control(9, 0, struct.pack(">II", 0, len(f["data"])))
            if f["flags"] & FIN:
                queue.append((f["stream"], FIN, b""))
        elif f["type"] == "WINDOW_UPDATE":
            window[f["stream"]] = window.get(f["stream"], 0) + f["delta"]
        elif f["type"] == "PING":
            peer.control(6, 0, struct.pack(">I", f["id"]))
        flush()


def client(peer):
    headers = {"streamtype": "echo", "x-multi": "a\0b"}
    peer.control(1, 0, struct.pack(">IIBB", 1, 0, 2 << 5, 0) + peer.headers_out(headers))
    peer.data(1, 0, b"hello from ")
    peer.data(1, FIN, b"python")
    peer.control(6, 0, struct.pack(">I", 1))
    got_fin = got_ping = False
    while not (got_fin and got_ping):
        f = peer.read_frame()
        if f is None:
            break
        got_fin |= f["type"] == "DATA" and bool(f["flags"] & FIN)
        got_ping |= f["type"] == "PING" and f["id"] == 1
    peer.control(7, 0, struct.pack(">II", 0, 0))


def main():
    mode, fd = sys.argv[1], int(sys.argv[2])
    sock = socket.socket(fileno=fd)
    peer = Peer(sock)
    (serve if mode == "serve" else client)(peer)
    sock.shutdown(socket.SHUT_RDWR)
    json.dump(peer.log, sys.stdout)


if __name__ == "__main__":
    main()
