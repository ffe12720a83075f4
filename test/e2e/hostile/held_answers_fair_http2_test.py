"""The checks of held_answers_fair_test under an HTTP/2 flood: each of the
ten view users opens one HTTP/2 connection (ALPN "h2", frames written by
hand over ssl: Python's standard library has no HTTP/2 client) and on it

- 10 watches of the 6 MB collection whose 1 KB stream windows never open,
- lists of the collection, one after another as each is refused, 12 in
  all, each stream's window opened to 256 KB short of the list and read:
  a list let through is sent but for its last bytes and then waits;
- once those settle short of what users holding more than a little may
  fill (a list no longer fits in what is left), one more watch each until
  it is full.

What the server holds for them stays within 1.5 times what the budget
counts above what it held before them (a list's bytes sent stay in
memory until the whole answer went), the eleventh view user's small list
is answered 200 within 3 s and a watcher's next list gets 429.

What it holds is what its live allocations hold, as its allocator counts
them, not its resident figure: the lists made before (several 6 MB
answers at once) leave the heap with tens of MB resident around what
stays allocated, which no trim gives back and the flood fills again or
not, so the resident figure above idle moves by as much as what is held
from one run to the next."""
import http.client
import json
import os
import socket
import ssl
import threading
import time
import unittest

import held_answers_fair_test as fair
from lib import bigmaps, h2frames
from lib.wait import until

WATCHES_PER_USER = 10
LISTS_PER_USER = 12
LIST = "/api/v1/namespaces/%s/configmaps" % fair.NS
# The list is larger than its maps' data alone: 256 KB of it at least never
# leave.
LIST_WINDOW = fair.MAPS * fair.MAP_BYTES - (256 << 10)
STATUS_200 = 0x88  # :status 200, indexed; any other status is a literal


# Longer than the running controllers' passes, whose allocations come and go.
SETTLE = 3


def allocated_bytes(u):
    """What the process's live allocations hold, as its allocator counts
    them: the memory statistics the embedded store serves on /debug/vars
    (its client port, with the launcher's store client pair)."""
    ctx = ssl.create_default_context(cafile=u.cert("hoard-ca.crt"))
    ctx.load_cert_chain(u.cert("hoard-client.crt"), u.cert("hoard-client.key"))
    port = int(u.client_url.rsplit(":", 1)[1])
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
    try:
        c.request("GET", "/debug/vars")
        r = c.getresponse()
        body = r.read()
        assert r.status == 200, (r.status, body[:200])
    finally:
        c.close()
    return int(json.loads(body)["memstats"]["Alloc"])


def window_update(stream, n):
    return h2frames.frame(0x8, 0, stream, n.to_bytes(4, "big"))


class Flood:
    """One user's HTTP/2 connection: its watches, and lists opened one after
    another as each ends, until `LISTS_PER_USER` were asked for."""

    def __init__(self, port, ctx):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(60)
        raw.connect(("127.0.0.1", port))
        self.s = ctx.wrap_socket(raw, server_hostname="localhost")
        assert self.s.selected_alpn_protocol() == "h2", self.s.selected_alpn_protocol()
        self.next_id = 1
        self.watches, self.lists = set(), {}  # list stream -> DATA bytes so far
        self.heads, self.ended, self.refused = set(), set(), set()
        self.buf = b""
        out = h2frames.PREFACE + h2frames.settings(initial_window_size=1024) + window_update(0, 1 << 30)
        for _ in range(WATCHES_PER_USER):
            out += self.open_watch()
        self.s.sendall(out + self.open_list())
        self.s.setblocking(False)

    def open_watch(self):
        self.watches.add(self.next_id)
        out = h2frames.get_headers(self.next_id, fair.WATCH)
        self.next_id += 2
        return out

    def add_watch(self):
        self.s.setblocking(True)
        self.s.sendall(self.open_watch())
        self.s.setblocking(False)

    def open_list(self):
        sid = self.next_id
        self.next_id += 2
        self.lists[sid] = 0
        return h2frames.get_headers(sid, LIST) + window_update(sid, LIST_WINDOW)

    def waiting(self):
        """List streams answered 200 whose window is used up."""
        return {sid for sid, n in self.lists.items() if n >= LIST_WINDOW and sid not in self.ended}

    def pump(self):
        try:
            while True:
                chunk = self.s.recv(1 << 20)
                if not chunk:
                    break
                self.buf += chunk
        except (ssl.SSLWantReadError, BlockingIOError):
            pass
        frames, self.buf = h2frames.split(self.buf)
        out = b""
        for kind, flags, sid, payload in frames:
            if kind == h2frames.HEADERS:
                self.heads.add(sid)
                if payload[:1] != bytes([STATUS_200]):
                    self.refused.add(sid)
            elif kind == h2frames.DATA and sid in self.lists:
                self.lists[sid] += len(payload)
            elif kind == h2frames.SETTINGS and not flags & h2frames.ACK:
                out += h2frames.frame(h2frames.SETTINGS, h2frames.ACK, 0)
            if kind in (h2frames.DATA, h2frames.HEADERS) and flags & h2frames.END_STREAM or kind == h2frames.RST_STREAM:
                self.ended.add(sid)
        # The next list once none is under way: those refused ended, and
        # those let through wait.
        under_way = set(self.lists) - self.ended - self.waiting()
        if not under_way and len(self.lists) < LISTS_PER_USER:
            out += self.open_list()
        if out:
            self.s.setblocking(True)
            self.s.sendall(out)
            self.s.setblocking(False)

    def done(self):
        return (self.watches <= self.heads and len(self.lists) == LISTS_PER_USER
                and set(self.lists) <= self.ended | self.waiting())

    def close(self):
        self.s.close()


class HeldAnswersFairHttp2Test(fair.HeldAnswersFairTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The idle figure is that of a process that has made such lists,
        # several at once, before: each is read only once all were asked
        # for, so they are held together (an answer goes out without its
        # handler's thread, which is free for the next list at once), and
        # twice, so what such lists leave behind is in it.
        for _ in range(2):
            conns, began = bigmaps.open_silent(cls.u.port, cls.contexts, ["eleventh"], 16, LIST)
            until("the warming lists to begin", lambda: began()[0], 120, pause=0.2)
            ts = [threading.Thread(target=bigmaps.read_answer, args=(s,)) for s in conns]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            for s in conns:
                s.close()

    def memory(self):
        """The lowest over a while of what the live allocations hold. A
        sanitized binary allocates apart from the allocator whose figures
        the store serves: its resident figure stands in."""
        if os.environ.get("ASAN_OPTIONS"):
            return self.resident()
        lowest, end = allocated_bytes(self.u), time.monotonic() + SETTLE
        while time.monotonic() < end:
            time.sleep(0.5)
            lowest = min(lowest, allocated_bytes(self.u))
        return lowest

    def heavy_watcher(self, floods):
        """Which users' lists got in is the flood's race: one whose lists
        were all refused holds little, and the small room is for it. A user
        with a list waiting holds its 6 MB."""
        waiting = [len(f.waiting()) for f in floods]
        return fair.USERS[waiting.index(max(waiting))]

    def top_up(self, floods):
        """One more watch on each user's connection, its window as closed
        as the others'."""
        for f in floods:
            f.add_watch()

    def open_flood(self):
        floods = [Flood(self.u.port, self.h2_context(u)) for u in fair.USERS]

        def began():
            for f in floods:
                f.pump()
            lists = sum(len(f.lists) for f in floods)
            waiting = sum(len(f.waiting()) for f in floods)
            refused = sum(len(f.refused) for f in floods)
            return (all(f.done() for f in floods),
                    "%d lists asked for (%d waiting, %d refused), %d of %d watches under way" %
                    (lists, waiting, refused, sum(len(f.watches & f.heads) for f in floods),
                     WATCHES_PER_USER * len(floods)))
        return floods, began


if __name__ == "__main__":
    unittest.main()
