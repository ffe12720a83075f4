"""Answers the store's client port holds for clients that never read them,
on the real unicorv binary, with client certificates of the store's own
authority made by the test with openssl from the state directory's store
authority, each its own name.

Ten names each ask the JSON gateway for a 14.7 MB range on 12 HTTP/1.1
connections and never read past the answer's status line. What the process
still holds of their answers is bounded: a name at most its share of the
port's budget (an eighth of 512 MiB), all names together at most what is
not kept for the API server's identity and the launcher's, and further
answers get 429; the API server's identity still gets the whole range and
an eleventh name a small one. Before, the port held every answer: 1,356 MB
of them, its live allocations 1.8 GB more.

One name's 40 gRPC Range calls whose streams' window lets one byte go:
the answers held are at most the name's share, the others end at once, and
the API server's identity's range and another name's small one are
answered. Before, all 40 were held (440 MB)."""
import base64
import json
import select
import socket
import ssl
import struct
import time
import unittest

from lib.h2frames import DATA, HEADERS, PREFACE, RST_STREAM, SETTINGS, frame, settings
from held_answers_fair_http2_test import allocated_bytes
from store_port import StorePortCase, read_frames

HOLDERS = 10
ASKS = 12  # connections a name asks on, each one range
KEYS, VALUE = 11, 1000 * 1000  # the range: 11 values of 1 MB
BUDGET = 512 << 20
SHARE, RESERVE = BUDGET // 8, BUDGET // 4
# Live allocations the flood may add, with every answer it holds: the
# budget's, and the copies of answers made and refused at once.
GROWTH = 1 << 30
T = 60  # seconds any one wait may take


def b64(s):
    return base64.b64encode(s if isinstance(s, bytes) else s.encode()).decode()


RANGE = json.dumps({"key": b64("/big/"), "range_end": b64("/big0")}).encode()
SMALL = json.dumps({"key": b64("/small")}).encode()


def post(path, body):
    return (b"POST %s HTTP/1.1\r\nHost: store\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" %
            (path, len(body)) + body)


class Unread:
    """One HTTP/1.1 connection that asks for the range and reads only the
    answer's status line: the rest stays with the server (the client's
    receive buffer is kept small)."""

    def __init__(self, port, ctx):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(T)
        raw.connect(("127.0.0.1", port))
        self.sock = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        self.sock.sendall(post(b"/v3alpha/kv/range", RANGE))
        self.sock.setblocking(False)
        self.head = b""
        self.status = None

    def pump(self):
        while self.status is None:
            try:
                data = self.sock.recv(512)
            except (ssl.SSLWantReadError, BlockingIOError):
                return
            except (ConnectionResetError, ssl.SSLError):
                data = b""
            if not data:
                self.status = 0
                return
            self.head += data
            if b"\r\n" in self.head:
                self.status = int(self.head.split(b" ", 2)[1])

    def close(self):
        self.sock.close()


def settle(conns):
    deadline = time.monotonic() + T
    while any(c.status is None for c in conns):
        if time.monotonic() > deadline:
            raise AssertionError("answers not begun within %d s" % T)
        select.select([c.sock for c in conns if c.status is None], [], [], 1)
        for c in conns:
            c.pump()


def literal(name, value):
    """A header field as a literal without indexing, with a literal name."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


# KV Range calls, as gRPC messages: the big range and the small key.
GRPC_RANGE = b"\x0a\x05/big/\x12\x05/big0"
GRPC_SMALL = b"\x0a\x06/small"
RANGE_CALL = (b"\x83\x87" + literal(b":path", b"/hoardserverpb.KV/Range") + literal(b":authority", b"store") +
              literal(b"content-type", b"application/grpc") + literal(b"te", b"trailers"))
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
WINDOW_UPDATE = 0x8
CALLS = 40


class Calls:
    """One HTTP/2 connection's Range calls, its streams' window `window`
    bytes: which streams got answer bytes (and how many) and which ended
    without any (refused)."""

    def __init__(self, port, ctx, message, n, window):
        raw = socket.create_connection(("127.0.0.1", port), timeout=T)
        self.sock = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        self.n = n
        self.got, self.ended, self.closed = {}, set(), False
        self.buf = b""
        out = PREFACE + settings(initial_window_size=window)
        if window > 65535:
            out += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", (1 << 31) - 1 - 65535))
        for i in range(n):
            stream = 1 + 2 * i
            out += frame(HEADERS, END_HEADERS, stream, RANGE_CALL)
            out += frame(DATA, END_STREAM, stream, struct.pack(">BI", 0, len(message)) + message)
        self.sock.sendall(out)
        self.sock.setblocking(False)

    def held(self):
        return set(self.got) - self.ended

    def begun(self):
        return self.closed or len(set(self.got) | self.ended) >= self.n

    def done(self):
        return self.closed or len(self.ended) >= self.n

    def pump(self):
        frames, self.buf, ended = read_frames(self.sock, self.buf)
        self.closed = self.closed or ended
        for kind, flags, stream, payload in frames:
            if kind == DATA and stream:
                self.got[stream] = self.got.get(stream, 0) + len(payload)
            if kind in (DATA, HEADERS) and flags & END_STREAM or kind == RST_STREAM:
                self.ended.add(stream)
            elif kind == SETTINGS and not flags & ACK:
                self.sock.setblocking(True)
                self.sock.sendall(frame(SETTINGS, ACK, 0))
                self.sock.setblocking(False)

    def until(self, cond):
        deadline = time.monotonic() + T
        while not cond():
            if time.monotonic() > deadline:
                raise AssertionError("calls not answered within %d s" % T)
            select.select([self.sock], [], [], 1)
            self.pump()

    def close(self):
        self.sock.close()


def process_holds(pid, port, conns, size):
    """What the process still holds of the answers begun on `conns`: their
    bytes, less what the client took and what the kernel holds on both ends
    of each connection (the server's send queue, the client's receive
    queue; TLS records count a little more than the bytes they carry)."""
    ends = {}
    for c in conns:
        if c.status == 200:
            ends[c.sock.getsockname()[1]] = len(c.head)
    held = sum(size - got for got in ends.values())
    with open("/proc/%d/net/tcp" % pid) as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = (int(a.split(":")[1], 16) for a in fields[1:3])
            tx, rx = (int(q, 16) for q in fields[4].split(":"))
            if local == port and remote in ends:
                held -= tx
            elif remote == port and local in ends:
                held -= rx
    return held


def resident(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) << 10
    return 0


def call(port, ctx, path, body):
    """A whole exchange on a connection of its own: (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=T) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            s.sendall(post(path, body))
            f = s.makefile("rb")
            status = int(f.readline().split(b" ", 2)[1])
            length = None
            while True:
                line = f.readline().strip()
                if not line:
                    break
                k, _, v = line.partition(b":")
                if k.strip().lower() == b"content-length":
                    length = int(v)
            assert length is not None, "no Content-Length"
            return status, f.read(length)


class StoreHeldAnswersTest(StorePortCase):
    DESCRIPTORS = HOLDERS * ASKS + 1024

    def put_ranges(self, ctx):
        for i in range(KEYS):
            value = bytes([ord("a") + i]) * VALUE
            s, b = call(self.port, ctx, b"/v3alpha/kv/put",
                        json.dumps({"key": b64("/big/%02d" % i), "value": b64(value)}).encode())
            self.assertEqual(s, 200, b[:200])
        s, b = call(self.port, ctx, b"/v3alpha/kv/put", json.dumps({"key": b64("/small"), "value": b64("x")}).encode())
        self.assertEqual(s, 200, b[:200])

    def test_calls_behind_a_closed_window_hold_at_most_their_names_share(self):
        self.put_ranges(self.apiserver())
        apiserver = self.apiserver(h2=True)
        whole = Calls(self.port, apiserver, GRPC_RANGE, 1, (1 << 31) - 1)
        try:
            whole.until(whole.done)
            size = whole.got.get(1, 0)
        finally:
            whole.close()
        self.assertGreater(size, KEYS * VALUE)
        idle = allocated_bytes(self.u)
        opened = []
        try:
            # One byte of each answer may go: a call's answer was made once
            # it did.
            slow = Calls(self.port, self.minted("caller-0", h2=True), GRPC_RANGE, CALLS, 1)
            opened.append(slow)
            slow.until(slow.begun)
            grown = allocated_bytes(self.u) - idle
            held = len(slow.held())
            print("calls of %d answer bytes held behind a closed window: %d of %d, refused %d;"
                  " live allocations grew by %d MB, resident %d MB" %
                  (size, held, CALLS, len(slow.ended), grown >> 20, resident(self.u.proc.pid) >> 20))
            self.assertFalse(slow.closed)
            self.assertLessEqual(held * size, SHARE, "a name holds more than its share of the answers")
            self.assertGreater(held, 0)
            for who, ctx, message, want in (("the API server's identity", apiserver, GRPC_RANGE, size),
                                            ("another name", self.minted("caller-1", h2=True), GRPC_SMALL, 1)):
                c = Calls(self.port, ctx, message, 1, (1 << 31) - 1)
                opened.append(c)
                c.until(c.done)
                self.assertGreaterEqual(c.got.get(1, 0), want, "%s's call was refused" % who)
        finally:
            for c in opened:
                c.close()

    def test_ten_names_that_do_not_read_leave_the_api_server_and_one_more_theirs(self):
        apiserver = self.apiserver()
        self.put_ranges(apiserver)
        s, whole = call(self.port, apiserver, b"/v3alpha/kv/range", RANGE)
        self.assertEqual(s, 200, whole[:200])
        size = len(whole)
        self.assertGreater(size, KEYS * VALUE)
        names = ["holder-%d" % i for i in range(HOLDERS + 1)]
        contexts = {n: self.minted(n) for n in names}
        idle = allocated_bytes(self.u)
        held, opened = {}, []
        try:
            for name in names[:HOLDERS]:
                conns = [Unread(self.port, contexts[name]) for _ in range(ASKS)]
                opened += conns
                settle(conns)
                held[name] = [c.status for c in conns]
                self.assertEqual(set(held[name]) - {200, 429}, set(), name)
                self.assertLessEqual(process_holds(self.u.proc.pid, self.port, conns, size), SHARE,
                                     "%s holds more than a name's share (%d MB more live allocations)" %
                                     (name, (allocated_bytes(self.u) - idle) >> 20))
            grown = allocated_bytes(self.u) - idle
            answered = {n: st.count(200) for n, st in held.items()}
            print("answers of %d bytes begun unread by name:" % size, answered,
                  "the process holding %d MB of them;" % (process_holds(self.u.proc.pid, self.port, opened, size) >> 20),
                  "live allocations grew by %d MB, resident %d MB" % (grown >> 20, resident(self.u.proc.pid) >> 20))
            self.assertLessEqual(process_holds(self.u.proc.pid, self.port, opened, size), BUDGET - RESERVE,
                                 "the names hold what is kept for the cluster's own")
            self.assertLess(grown, GROWTH)
            s, b = call(self.port, apiserver, b"/v3alpha/kv/range", RANGE)
            self.assertEqual((s, len(b)), (200, size), "the API server's identity's range was refused")
            s, b = call(self.port, contexts[names[HOLDERS]], b"/v3alpha/kv/range", SMALL)
            self.assertEqual(s, 200, "an eleventh name's small range was refused: %r" % b[:200])
            self.assertIn(b64("x"), b.decode())
        finally:
            for c in opened:
                c.close()


if __name__ == "__main__":
    unittest.main()
