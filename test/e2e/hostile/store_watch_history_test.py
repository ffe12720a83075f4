"""A watch of the store's client port that starts far back, on the real
unicorv binary, with a client certificate of the store's own authority made
by the test with openssl: twelve values of 1 MB are written under a prefix,
then a watch of the prefix from revision 1 reads everything it is sent.

The history comes in answers of whole revisions, none past the 4 MiB a
gRPC client takes in one message by default, every event once and in
revision order. Before, the whole history went as one answer (12 MB here,
up to a thousand revisions' worth), which such a client refuses outright,
and which a stream never read held whole past its name's part of the
port's answer budget."""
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

VALUES, VALUE = 12, 1000 * 1000
# What a gRPC client takes in one message unless told otherwise.
CLIENT_MESSAGE_LIMIT = 4 << 20
T = 60
END_HEADERS, END_STREAM, ACK = 0x4, 0x1, 0x1
WINDOW_UPDATE = 0x8
OPEN = (1 << 31) - 1


def create_from(key, end, start):
    """A WatchRequest{create_request{key, range_end, start_revision}}."""
    inner = b"\x0a" + bytes([len(key)]) + key + b"\x12" + bytes([len(end)]) + end + b"\x18" + bytes([start])
    msg = b"\x0a" + bytes([len(inner)]) + inner
    return struct.pack(">BI", 0, len(msg)) + msg


def event_revisions(msg):
    """The mod revisions of a WatchResponse's events, in order."""
    revs, i = [], 0
    while i < len(msg):
        key, i = varint(msg, i)
        field, wire = key >> 3, key & 7
        if wire == 0:
            _, i = varint(msg, i)
        elif wire == 2:
            n, i = varint(msg, i)
            if field == 11:
                revs.append(kv_mod_revision(event_kv(msg[i:i + n])))
            i += n
        else:
            raise AssertionError("unexpected wire type %d" % wire)
    return revs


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


class StoreWatchHistoryTest(StorePortCase):
    def test_a_watch_from_far_back_gets_its_history_in_answers_a_client_takes(self):
        ctx = self.minted("historian")
        for i in range(VALUES):
            s, b = call(self.port, ctx, b"/v3alpha/kv/put",
                        json.dumps({"key": b64("/h/%02d" % i), "value": b64("v" * VALUE)}).encode())
            self.assertEqual(s, 200, b[:200])
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=T)
        sock = self.minted("historian", h2=True, tag="h2").wrap_socket(raw, server_hostname="127.0.0.1")
        try:
            sock.sendall(PREFACE + settings(initial_window_size=OPEN) +
                         frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", OPEN - 65535)) +
                         frame(HEADERS, END_HEADERS, 1, WATCH_CALL) + frame(DATA, 0, 1, create_from(b"/h/", b"/h0", 1)))
            sock.setblocking(False)
            body, partial, sizes, revs = b"", b"", [], []
            deadline = time.monotonic() + T
            while len(revs) < VALUES:
                self.assertLess(time.monotonic(), deadline, "events in %r of %d" % (revs, VALUES))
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
                    revs += event_revisions(msg)
                self.assertFalse(ended, "the connection ended after %r" % revs)
            print("a watch from revision 1 of %d values of %d bytes: answers of %r bytes" % (VALUES, VALUE, sizes))
            self.assertLessEqual(max(sizes), CLIENT_MESSAGE_LIMIT, sizes)
            self.assertEqual(len(revs), VALUES, revs)
            self.assertEqual(revs, sorted(revs), "events out of revision order")
            self.assertEqual(len(set(revs)), VALUES, "an event twice: %r" % revs)
        finally:
            sock.close()


if __name__ == "__main__":
    unittest.main()
