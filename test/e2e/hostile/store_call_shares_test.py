"""Ten holders of client certificates of the store's own authority (each
its own name, made by the test with openssl from the state directory's
store authority), one of them on a second certificate too, open all the
watches the store's client port lets them, on the real unicorv binary. A
name holds at most its share of the port's gRPC calls (1,024) however many
certificates carry it, all names together at most what is not kept for
the API server's identity and the launcher's, and the last part of that is
for a name holding little: so the API server's identity and an eleventh
name still open theirs. Before, calls were counted certificate by
certificate with no whole: a name held 1,024 a certificate and the ten
held all they asked for."""
import select
import socket
import ssl
import struct
import time
import unittest

from lib.h2frames import DATA, HEADERS, PREFACE, RST_STREAM, SETTINGS, frame
from store_port import StorePortCase, read_frames

HOLDERS = 10
PER_NAME = 1024  # the port's share of a name
CALLS = 1024 + 256  # what one name tries, past its share
PER_CONN = 250  # streams a connection may have open (advertised)
WHOLE, RESERVE = 8 * PER_NAME, 2 * PER_NAME
END_HEADERS, ACK = 0x4, 0x1
T = 60  # seconds any one wait may take


def literal(name, value):
    """A header field as a literal without indexing, with a literal name."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


# A watch of "/w": WatchRequest{create_request{key}} in a gRPC message.
WATCH = b"\x0a\x04\x0a\x02/w"
WATCH_CALL = (b"\x83\x87" + literal(b":path", b"/hoardserverpb.Watch/Watch") + literal(b":authority", b"store") +
              literal(b"content-type", b"application/grpc") + literal(b"te", b"trailers"))


class Watches:
    """One HTTP/2 connection of a certificate opening `n` watches: which of
    them the store created (its first answer came) and which it reset."""

    def __init__(self, port, ctx, n):
        raw = socket.create_connection(("127.0.0.1", port), timeout=T)
        self.sock = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        self.n = n
        self.created, self.reset, self.closed = set(), set(), False
        self.buf = b""
        out = PREFACE + frame(SETTINGS, 0, 0)
        for i in range(n):
            stream = 1 + 2 * i
            out += frame(HEADERS, END_HEADERS, stream, WATCH_CALL)
            out += frame(DATA, 0, stream, struct.pack(">BI", 0, len(WATCH)) + WATCH)
        self.sock.sendall(out)
        self.sock.setblocking(False)

    def done(self):
        return self.closed or len(self.created) + len(self.reset) >= self.n

    def pump(self):
        frames, self.buf, ended = read_frames(self.sock, self.buf, 65536)
        self.closed = self.closed or ended
        for kind, flags, stream, _ in frames:
            if kind == DATA and stream:
                self.created.add(stream)
            elif kind == RST_STREAM:
                self.reset.add(stream)
            elif kind == SETTINGS and not flags & ACK:
                self.sock.setblocking(True)
                self.sock.sendall(frame(SETTINGS, ACK, 0))
                self.sock.setblocking(False)

    def close(self):
        self.sock.close()


def settle(conns):
    """Reads until every connection's watches were created or reset."""
    deadline = time.monotonic() + T
    while not all(c.done() for c in conns):
        if time.monotonic() > deadline:
            raise AssertionError("calls neither created nor reset within %d s" % T)
        select.select([c.sock for c in conns if not c.done()], [], [], 1)
        for c in conns:
            c.pump()


class StoreCallSharesTest(StorePortCase):

    def watches(self, ctx, calls):
        conns = [Watches(self.port, ctx, min(PER_CONN, calls - i)) for i in range(0, calls, PER_CONN)]
        settle(conns)
        return conns

    def test_ten_names_holding_calls_leave_the_api_server_and_one_more_theirs(self):
        held = {}
        opened = []
        try:
            for i in range(HOLDERS):
                name = "holder-%d" % i
                conns = self.watches(self.minted(name, h2=True, tag="first"), CALLS)
                opened += conns
                held[name] = sum(len(c.created) for c in conns)
            # The first name again, on a certificate of its own.
            again = self.watches(self.minted("holder-0", h2=True, tag="second"), PER_CONN)
            opened += again
            held["holder-0"] += sum(len(c.created) for c in again)
            total = sum(held.values())
            print("watches held by name:", held, "in all", total)
            for name, n in held.items():
                self.assertLessEqual(n, PER_NAME, "%s holds more than a name's share" % name)
            self.assertLessEqual(total, WHOLE - RESERVE, "the names hold what is kept for the cluster's own")
            for who, ctx, calls in (
                    ("the API server's identity", self.apiserver(h2=True), PER_CONN),
                    ("an eleventh name", self.minted("holder-%d" % HOLDERS, h2=True, tag="first"), 10)):
                conns = self.watches(ctx, calls)
                opened += conns
                got = sum(len(c.created) for c in conns)
                print(who, "opened", got, "of", calls, [(len(c.reset), c.closed) for c in conns])
                self.assertEqual(got, calls, "%s's watches were refused (%r)" % (who, held))
            s, b = self.u.request("GET", "/api/v1/namespaces/default/configmaps")
            self.assertEqual(s, 200, b)
        finally:
            for c in opened:
                c.close()


if __name__ == "__main__":
    unittest.main()
