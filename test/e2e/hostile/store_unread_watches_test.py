"""Watches of the store's client port whose clients never read, on the real
unicorv binary, with client certificates of the store's own authority made
by the test with openssl, each its own name.

Ten names each open ten watches of one prefix on an HTTP/2 connection
whose streams' window lets the creation answer through and little more,
and read nothing after it; then twenty values of 1 MB are written under
the prefix. What the process holds of the events they never read is
bounded by the port's held-answer budget (a name its share, the names
together what is not kept for the API server's identity and the
launcher's): a watch whose events find its name past its part is cancelled
(a "canceled" answer with no compaction revision, its unsent events
dropped, so the client watches again from the revision it has). The API
server's identity's watch of the prefix gets every event, and an eleventh
name's watch of a small key gets its event. Before, every watch kept every
event: 200 watches and 33 values of 1 MB grew the process by 6.7 GB."""
import json
import select
import socket
import ssl
import struct
import time
import unittest

from lib.h2frames import DATA, HEADERS, PREFACE, RST_STREAM, SETTINGS, frame, settings
from held_answers_fair_http2_test import allocated_bytes
from store_held_answers_test import b64, call, resident
from store_port import StorePortCase, read_frames

HOLDERS = 10
WATCHES = 10  # a name's watches, a stream each on one connection
VALUES, VALUE = 20, 1000 * 1000
BUDGET = 512 << 20
RESERVE = BUDGET // 4
# Live allocations the unread watches may add: what the budget lets the
# names hold, the one event a stream's pause holds past it, and the store's
# own copies of the values. Before, they held every event: VALUES MB a
# watch.
GROWTH = BUDGET - RESERVE + HOLDERS * WATCHES * VALUE + (256 << 20)
T = 60  # seconds any one wait may take
END_HEADERS, END_STREAM, ACK = 0x4, 0x1, 0x1
WINDOW_UPDATE = 0x8
OPEN = (1 << 31) - 1


def literal(name, value):
    """A header field as a literal without indexing, with a literal name."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def create(key, end=None):
    """A WatchRequest{create_request{key, range_end}} as a gRPC message."""
    inner = b"\x0a" + bytes([len(key)]) + key
    if end is not None:
        inner += b"\x12" + bytes([len(end)]) + end
    msg = b"\x0a" + bytes([len(inner)]) + inner
    return struct.pack(">BI", 0, len(msg)) + msg


WATCH_CALL = (b"\x83\x87" + literal(b":path", b"/hoardserverpb.Watch/Watch") + literal(b":authority", b"store") +
              literal(b"content-type", b"application/grpc") + literal(b"te", b"trailers"))


def varint(b, i):
    v = shift = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return v, i


def decode(msg):
    """A WatchResponse's fields the test reads: (created, canceled,
    compact_revision, events)."""
    created = canceled = False
    compact, events, i = 0, 0, 0
    while i < len(msg):
        key, i = varint(msg, i)
        field, wire = key >> 3, key & 7
        if wire == 0:
            v, i = varint(msg, i)
            if field == 3:
                created = bool(v)
            elif field == 4:
                canceled = bool(v)
            elif field == 5:
                compact = v
        elif wire == 2:
            n, i = varint(msg, i)
            i += n
            if field == 11:
                events += 1
        else:
            raise AssertionError("unexpected wire type %d" % wire)
    return created, canceled, compact, events


class Watch:
    """One stream's watch: what its answers said so far."""

    def __init__(self):
        self.buf = b""
        self.created = self.ended = False
        self.canceled = None  # (compact_revision, events before the cancel)
        self.events = 0
        self.after_cancel = 0

    def take(self, data):
        self.buf += data
        while len(self.buf) >= 5:
            n = struct.unpack(">I", self.buf[1:5])[0]
            if len(self.buf) < 5 + n:
                return
            msg, self.buf = self.buf[5:5 + n], self.buf[5 + n:]
            created, canceled, compact, events = decode(msg)
            if self.canceled is not None:
                self.after_cancel += events
            self.events += events
            if created:
                self.created = True
            elif canceled and self.canceled is None:
                self.canceled = (compact, self.events)


class Watches:
    """One HTTP/2 connection's watches of `key` (to `end`), a stream each,
    their window `window` bytes (the connection's opened whole when wide)."""

    def __init__(self, port, ctx, n, key, end, window):
        raw = socket.create_connection(("127.0.0.1", port), timeout=T)
        self.sock = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        self.watches = {1 + 2 * i: Watch() for i in range(n)}
        self.closed = False
        self.partial = b""
        out = PREFACE + settings(initial_window_size=window)
        if window > 65535:
            out += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", OPEN - 65535))
        message = create(key, end)
        for stream in self.watches:
            out += frame(HEADERS, END_HEADERS, stream, WATCH_CALL)
            out += frame(DATA, 0, stream, message)
        self.send(out)

    def send(self, data):
        self.sock.setblocking(True)
        self.sock.sendall(data)
        self.sock.setblocking(False)

    def open_windows(self):
        out = frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", OPEN - 65535))
        for stream in self.watches:
            out += frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", OPEN - 64))
        self.send(out)

    def pump(self):
        frames, self.partial, ended = read_frames(self.sock, self.partial)
        self.closed = self.closed or ended
        for kind, flags, stream, payload in frames:
            w = self.watches.get(stream)
            if kind == DATA and w:
                w.take(payload)
            if w and (kind in (DATA, HEADERS) and flags & END_STREAM or kind == RST_STREAM):
                w.ended = True
            if kind == SETTINGS and not flags & ACK:
                self.send(frame(SETTINGS, ACK, 0))

    def until(self, cond, what):
        deadline = time.monotonic() + T
        while not cond():
            if self.closed:
                raise AssertionError("the connection closed before %s" % what)
            if time.monotonic() > deadline:
                raise AssertionError("no %s within %d s" % (what, T))
            select.select([self.sock], [], [], 1)
            self.pump()

    def close(self):
        self.sock.close()


class StoreUnreadWatchesTest(StorePortCase):
    DESCRIPTORS = 1024

    def put(self, ctx, key, value):
        s, b = call(self.port, ctx, b"/v3alpha/kv/put", json.dumps({"key": b64(key), "value": b64(value)}).encode())
        self.assertEqual(s, 200, b[:200])

    def test_unread_watches_of_ten_names_are_cancelled_within_the_budget(self):
        apiserver = self.apiserver()
        opened = []
        try:
            holders = []
            for i in range(HOLDERS):
                c = Watches(self.port, self.minted("watcher-%d" % i, h2=True), WATCHES, b"/w/", b"/w0", 64)
                opened.append(c)
                holders.append(c)
            for c in holders:
                c.until(lambda: all(w.created for w in c.watches.values()), "creation answers")
                # From here on the holders read nothing.
            own = Watches(self.port, self.apiserver(h2=True), 1, b"/w/", b"/w0", OPEN)
            other = Watches(self.port, self.minted("watcher-%d" % HOLDERS, h2=True), 1, b"/small", None, OPEN)
            opened += [own, other]
            for c in (own, other):
                c.until(lambda: c.watches[1].created, "creation answer")
            idle = allocated_bytes(self.u)
            for n in range(VALUES):
                self.put(apiserver, "/w/%02d" % n, bytes([ord("a") + n]) * VALUE)
            own.until(lambda: own.watches[1].events >= VALUES, "events of the API server's identity's watch")
            self.assertIsNone(own.watches[1].canceled, "the API server's identity's watch was cancelled")
            self.put(apiserver, "/small", "x")
            other.until(lambda: other.watches[1].events >= 1, "event of the eleventh name's watch")
            self.assertIsNone(other.watches[1].canceled, "the eleventh name's watch was cancelled")
            # The events the holders do not read were all sent to their
            # watches as the values were written: what they still hold
            # settles once the watch server has looked at each.
            deadline = time.monotonic() + T
            grown = allocated_bytes(self.u) - idle
            while grown >= GROWTH and time.monotonic() < deadline:
                time.sleep(0.5)  # between two looks at the condition
                grown = allocated_bytes(self.u) - idle
            print("%d unread watches of %d values of %d bytes: live allocations grew by %d MB, resident %d MB" %
                  (HOLDERS * WATCHES, VALUES, VALUE, grown >> 20, resident(self.u.proc.pid) >> 20))
            self.assertLess(grown, GROWTH, "the unread watches hold more than the budget lets them")
            # A holder that reads at last finds each watch either whole or
            # cancelled, nothing after its cancel.
            first = holders[0]
            first.open_windows()
            first.until(lambda: all(w.canceled is not None or w.events >= VALUES for w in first.watches.values()),
                        "the first holder's events or cancels")
            cancels = [w.canceled for w in first.watches.values() if w.canceled is not None]
            print("the first holder's watches: %d cancelled after %s events" %
                  (len(cancels), sorted(n for _, n in cancels)))
            self.assertTrue(cancels, "no watch of a name past its share was cancelled")
            for compact, events in cancels:
                self.assertEqual(compact, 0, "a cancel for unread events named a compaction")
                self.assertLess(events, VALUES)
            self.assertEqual([w.after_cancel for w in first.watches.values()], [0] * WATCHES)
        finally:
            for c in opened:
                c.close()


if __name__ == "__main__":
    unittest.main()
