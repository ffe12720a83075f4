#!/usr/bin/env python3
"""An independent WebSocket client for the channel protocols, written from
the WebSocket framing rules with the standard library only.

usage: ws_peer.py HOST PORT PATH PROTOCOL [CHANNEL:TEXT | CHANNEL*COUNT ...]

PROTOCOL "-" offers none. After the first message from the server, every
CHANNEL:TEXT is sent as one message on that channel (binary, or base64 text
under a base64 protocol); CHANNEL*COUNT sends COUNT bytes "x" the same way. Then messages are read until the server closes.
Prints JSON: {"status": 101, "protocol": ..., "frames": [[channel, hex of the data], ...]}.
"""
import base64
import hashlib
import json
import os
import socket
import struct
import sys


def read_exact(sock, n, buf):
    while len(buf[0]) < n:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf[0] += chunk
    out, buf[0] = buf[0][:n], buf[0][n:]
    return out


def send_frame(sock, opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    mask = os.urandom(4)
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def read_message(sock, buf):
    """(opcode, payload) of the next whole message; None at the end."""
    data, first_op = b"", None
    while True:
        h = read_exact(sock, 2, buf)
        if h is None:
            return None
        fin, op, n = h[0] & 0x80, h[0] & 0x0F, h[1] & 0x7F
        if h[1] & 0x80:
            raise SystemExit("server frames must not be masked")
        if n == 126:
            (n,) = struct.unpack(">H", read_exact(sock, 2, buf))
        elif n == 127:
            (n,) = struct.unpack(">Q", read_exact(sock, 8, buf))
        payload = read_exact(sock, n, buf) if n else b""
        if op == 0x9:  # ping
            send_frame(sock, 0xA, payload)
            continue
        if op == 0x8:
            send_frame(sock, 0x8, payload[:2])
            return (op, payload)
        if op != 0:
            first_op = op
        data += payload
        if fin:
            return (first_op, data)


def main():
    host, port, path, protocol = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    sends = []
    for a in sys.argv[5:]:
        if ":" in a:
            ch, text = a.split(":", 1)
            sends.append((int(ch), text.encode()))
        else:
            ch, count = a.split("*", 1)
            sends.append((int(ch), b"x" * int(count)))
    sock = socket.create_connection((host, port), timeout=60)
    key = base64.b64encode(os.urandom(16)).decode()
    req = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (path, host, port, key))
    if protocol != "-":
        req += "Sec-WebSocket-Protocol: %s\r\n" % protocol
    sock.sendall((req + "\r\n").encode())
    buf = [b""]
    while b"\r\n\r\n" not in buf[0]:
        chunk = sock.recv(65536)
        if not chunk:
            break
        buf[0] += chunk
    head, _, buf[0] = buf[0].partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:] if ":" in l)}
    out = {"status": status, "protocol": fields.get("sec-websocket-protocol", ""), "frames": []}
    if status != 101:
        print(json.dumps(out))
        return
    want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    if fields.get("sec-websocket-accept") != want:
        raise SystemExit("bad Sec-WebSocket-Accept")
    b64 = "base64" in out["protocol"]
    first = True
    while True:
        m = read_message(sock, buf)
        if m is None or m[0] == 0x8:
            break
        op, data = m
        if b64:
            ch, body = data[0] - ord("0"), base64.b64decode(data[1:])
        else:
            ch, body = data[0], data[1:]
        out["frames"].append([ch, body.hex()])
        if first:
            first = False
            for ch, text in sends:
                if b64:
                    send_frame(sock, 0x1, bytes([ord("0") + ch]) + base64.b64encode(text))
                else:
                    send_frame(sock, 0x2, bytes([ch]) + text)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
