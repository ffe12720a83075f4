"""Watches of the store's client port that start far back, on the real
unicorv binary, with client certificates of the store's own authority made
by the test with openssl, over raw HTTP/2, reading everything they are
sent:

- six values of 1 MB under a prefix, watched from revision 1: the history
  comes in answers of whole revisions, none past the 4 MiB a gRPC client
  takes in one message by default, every event once and in order. Before,
  it went as one answer (6 MB here, up to a thousand revisions' worth),
  which such a client refuses outright;
- twelve values of 1 MB, past the name's part of the port's answer budget
  (an eighth of 64 MiB here): the watch gets what fits of the history, then a
  cancel (no compaction named), and watched again after the last event it
  has, the rest: every event once, in order. Before, the history was one
  answer past the part, and the watch was cancelled before any event
  however often it was made again."""
import json
import select
import socket
import struct
import time
import unittest

from lib.h2frames import DATA, HEADERS, PREFACE, RST_STREAM, SETTINGS, frame, settings
from store_held_answers_test import b64, call
from store_port import StorePortCase, read_frames
from store_unread_watches_test import WATCH_CALL, varint

VALUES, VALUE = 6, 1000 * 1000
# The port's answer budget: a name's part is an eighth (8 MiB).
BUDGET_MB = 64
# A history past one name's part.
LONG_HISTORY = 12
# What a gRPC client takes in one message unless told otherwise.
CLIENT_MESSAGE_LIMIT = 4 << 20
T = 120  # seconds any one wait may take, on a loaded sanitized build
END_HEADERS, END_STREAM, ACK = 0x4, 0x1, 0x1
WINDOW_UPDATE = 0x8
OPEN = (1 << 31) - 1


def uvarint(v):
    out = b""
    while v >= 0x80:
        out += bytes([v & 0x7F | 0x80])
        v >>= 7
    return out + bytes([v])


def create_from(key, end, start):
    """A WatchRequest{create_request{key, range_end, start_revision}}."""
    inner = b"\x0a" + bytes([len(key)]) + key + b"\x12" + bytes([len(end)]) + end + b"\x18" + uvarint(start)
    msg = b"\x0a" + bytes([len(inner)]) + inner
    return struct.pack(">BI", 0, len(msg)) + msg


def fields(msg):
    i = 0
    while i < len(msg):
        key, i = varint(msg, i)
        field, wire = key >> 3, key & 7
        if wire == 0:
            v, i = varint(msg, i)
            yield field, v
        elif wire == 2:
            n, i = varint(msg, i)
            yield field, msg[i:i + n]
            i += n
        else:
            raise AssertionError("unexpected wire type %d" % wire)


def event_kv(ev):
    return next(v for f, v in fields(ev) if f == 2)  # Event.kv


def kv_mod_revision(kv):
    return next(v for f, v in fields(kv) if f == 3)  # KeyValue.mod_revision


def answer(msg):
    """A WatchResponse's (created, canceled, compact revision, the mod
    revisions of its events in order)."""
    got = dict(created=False, canceled=False, compact=0, revs=[])
    for f, v in fields(msg):
        if f == 3:
            got["created"] = bool(v)
        elif f == 4:
            got["canceled"] = bool(v)
        elif f == 5:
            got["compact"] = v
        elif f == 11:
            got["revs"].append(kv_mod_revision(event_kv(v)))
    return got


class StoreWatchHistoryTest(StorePortCase):
    ARGS = ("--extra-config", "hoard.ClientMaxHeldAnswerMB=%d" % BUDGET_MB)

    def put_values(self, ctx, prefix, n):
        """`n` values of VALUE bytes under `prefix`; the revisions of their
        puts (the cluster's own writes come between)."""
        revs = []
        for i in range(n):
            s, b = call(self.port, ctx, b"/v3alpha/kv/put",
                        json.dumps({"key": b64("%s%02d" % (prefix, i)), "value": b64("v" * VALUE)}).encode())
            self.assertEqual(s, 200, b[:200])
            revs.append(int(json.loads(b)["header"]["revision"]))
        return revs

    def watch(self, ctx, key, end, start, want):
        """Reads a watch of `key` to `end` from revision `start` until `want`
        events came or the store cancelled it: the sizes of its answers, the
        events' revisions, and whether it was cancelled (with no compaction)."""
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=T)
        sock = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        try:
            sock.sendall(PREFACE + settings(initial_window_size=OPEN) +
                         frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", OPEN - 65535)) +
                         frame(HEADERS, END_HEADERS, 1, WATCH_CALL) + frame(DATA, 0, 1, create_from(key, end, start)))
            sock.setblocking(False)
            body, partial, sizes, revs = b"", b"", [], []
            deadline = time.monotonic() + T
            while len(revs) < want:
                self.assertLess(time.monotonic(), deadline, "events in %r of %d" % (revs, want))
                select.select([sock], [], [], 1)
                frames, partial, ended = read_frames(sock, partial)
                for kind, flags, stream, payload in frames:
                    if kind == SETTINGS and not flags & ACK:
                        sock.setblocking(True)
                        sock.sendall(frame(SETTINGS, ACK, 0))
                        sock.setblocking(False)
                    self.assertFalse(stream == 1 and (kind == RST_STREAM or flags & END_STREAM and kind != DATA),
                                     "the watch ended after %r" % revs)
                    if kind == DATA and stream == 1:
                        body += payload
                while len(body) >= 5 and len(body) >= 5 + struct.unpack(">I", body[1:5])[0]:
                    n = struct.unpack(">I", body[1:5])[0]
                    msg, body = body[5:5 + n], body[5 + n:]
                    sizes.append(n)
                    got = answer(msg)
                    revs += got["revs"]
                    if got["canceled"] and not got["created"]:
                        self.assertEqual(got["compact"], 0, "a cancel naming a compaction")
                        return sizes, revs, True
                self.assertFalse(ended, "the connection ended after %r" % revs)
            return sizes, revs, False
        finally:
            sock.close()

    def test_a_watch_from_far_back_gets_its_history_in_answers_a_client_takes(self):
        ctx = self.minted("historian")
        puts = self.put_values(ctx, "/h/", VALUES)
        sizes, revs, canceled = self.watch(self.minted("historian", h2=True, tag="h2"), b"/h/", b"/h0", 1, VALUES)
        print("a watch from revision 1 of %d values of %d bytes: answers of %r bytes" % (VALUES, VALUE, sizes))
        self.assertFalse(canceled, revs)
        self.assertLessEqual(max(sizes), CLIENT_MESSAGE_LIMIT, sizes)
        self.assertEqual(revs, puts)

    def test_a_history_past_the_names_part_is_read_in_turns(self):
        # The client reads all it is sent; each cancel for what the store
        # held for it, the client watches again after the last event it has,
        # as clients do. It gets on every time and gets every event once.
        ctx = self.minted("chronicler")
        puts = self.put_values(ctx, "/long/", LONG_HISTORY)
        h2 = self.minted("chronicler", h2=True, tag="h2")
        revs, turns = [], []
        while len(revs) < LONG_HISTORY and len(turns) < 10:
            _, got, canceled = self.watch(h2, b"/long/", b"/long0", revs[-1] + 1 if revs else 1,
                                          LONG_HISTORY - len(revs))
            turns.append(len(got))
            self.assertTrue(got, "a watch again from revision %d was cancelled before any event" %
                            (revs[-1] + 1 if revs else 1))
            revs += got
        print("a watch from revision 1 of %d values of %d bytes: events a turn %r" % (LONG_HISTORY, VALUE, turns))
        self.assertEqual(revs, puts)

if __name__ == "__main__":
    unittest.main()
