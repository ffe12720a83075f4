"""Ten users with the view role flood the API server's handler threads over
HTTP/2 on the real unicorv binary: each has four connections (ALPN "h2",
frames written by hand over ssl: Python's standard library has no HTTP/2
client), and each round every connection asks for 250 GETs of /version at
once (the server's concurrent streams), 10,000 in all, which wait for one
of the 32 handler threads.

Once a round's requests are written, the administrator's list, a
component's (the scheduler's identity) and an eleventh user's, each over
HTTP/1.1 on a connection of its own opened before the round, are answered
200 before four in ten of the flood's requests that were still unanswered
when it was sent (a few hundred here, some 1,400 on a loaded machine): whose
a request is shows on its connection (its client certificate) before a
handler runs, and the handlers take the callers that wait in turn. Judged
by counts, not by time: the flood's answers that came between the sending
of the other's request and its answer, against those the flood still
waited for when it was sent. The flood's readers run in processes of their
own, so that their reading does not hold back the probe's.

A user that asks for more at once than its line holds (1,024) is refused
429 alone: the other users, and the administrator asking for as many, are
all answered."""
import http.client
import multiprocessing
import os
import socket
import ssl
import tempfile
import threading
import time
import unittest
import uuid

from lib import bigmaps, h2frames

USERS = ["flood-%d" % i for i in range(10)]
CONNS_PER_USER = 4
STREAMS = 250  # the server's concurrent streams on a connection
FLOOD = "/version"
SMALL = bigmaps.ViewersTest.SMALL
TRIES = 5
# Of the flood's requests unanswered when another's is sent, the part at
# most answered before it: served in turn, it waits behind one request of
# each flooding user, and meanwhile the other handler threads and the loops
# go on with the flood.
AHEAD_AT_MOST = 0.4
OK = "88"  # a header block that starts with :status 200, indexed
TOKENS = "tokens"  # in a flood: connections without a certificate, a fresh token on each request


def h2_context(ca, crt, key):
    ctx = ssl.create_default_context(cafile=ca)
    if crt:
        ctx.load_cert_chain(crt, key)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_alpn_protocols(["h2"])
    return ctx


def token_headers(stream, path, token):
    """A GET's HEADERS frame as h2frames.get_headers makes it, with
    "authorization: Bearer `token`" as a literal without indexing."""
    value = ("Bearer " + token).encode()
    assert len(value) < 127, token
    kind, flags, _, block = h2frames.split(h2frames.get_headers(stream, path))[0][0]
    block += b"\x00\x0dauthorization" + bytes([len(value)]) + value
    return h2frames.frame(kind, flags, stream, block)


class Conn:
    """One HTTP/2 connection of one user: each round it asks for STREAMS
    GETs at once and reads their answers."""

    def __init__(self, port, ctx, fresh_tokens=False):
        self.fresh_tokens = fresh_tokens
        raw = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.s = ctx.wrap_socket(raw, server_hostname="localhost")
        assert self.s.selected_alpn_protocol() == "h2", self.s.selected_alpn_protocol()
        self.s.sendall(h2frames.PREFACE + h2frames.settings(initial_window_size=1 << 30)
                       + h2frames.frame(0x8, 0, 0, (1 << 30).to_bytes(4, "big")))
        self.next_id = 1
        self.buf, self.taken = b"", 0

    def send(self):
        out = b""
        for _ in range(STREAMS):
            out += (token_headers(self.next_id, FLOOD, uuid.uuid4().hex) if self.fresh_tokens
                    else h2frames.get_headers(self.next_id, FLOOD))
            self.next_id += 2
        self.s.sendall(out)

    def read(self, answered, statuses):
        """Reads until the round's answers are in, counting each in
        `answered` as it comes; their statuses' first bytes into `statuses`."""
        left = STREAMS
        while left:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise AssertionError("the server closed a flood connection")
            frames, self.buf = h2frames.split(self.buf + chunk)
            ended = 0
            out = b""
            for kind, flags, _, payload in frames:
                if kind == h2frames.HEADERS:
                    statuses[payload[:1]] = statuses.get(payload[:1], 0) + 1
                elif kind == h2frames.DATA:
                    self.taken += len(payload)
                elif kind == h2frames.SETTINGS and not flags & h2frames.ACK:
                    out += h2frames.frame(h2frames.SETTINGS, h2frames.ACK, 0)
                if (kind in (h2frames.DATA, h2frames.HEADERS) and flags & h2frames.END_STREAM
                        or kind == h2frames.RST_STREAM):
                    ended += 1
            if ended:
                with answered.get_lock():
                    answered.value += ended
            left -= ended
            if self.taken > 1 << 29:
                out += h2frames.frame(0x8, 0, 0, self.taken.to_bytes(4, "big"))
                self.taken = 0
            if out:
                self.s.sendall(out)


def flood(port, pairs, ca, pipe, sent, answered):
    """A process of the flood: a connection for each (certificate, key) of
    `pairs`; each "go" on `pipe` is a round, and the round's requests
    written are counted in `sent` before they are read."""
    conns = [Conn(port, h2_context(ca, crt, key), fresh_tokens=crt is None) for crt, key in pairs]
    pipe.send("ready")
    while pipe.recv() == "go":
        failed, statuses = [], {}

        def run(c):
            try:
                c.send()
                with sent.get_lock():
                    sent.value += 1
                c.read(answered, statuses)
            except Exception as e:  # noqa: BLE001 - sent to the test
                failed.append(repr(e))
                with sent.get_lock():
                    sent.value += 1
        ts = [threading.Thread(target=run, args=(c,)) for c in conns]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        pipe.send((failed, {k.hex(): n for k, n in statuses.items()}))
    for c in conns:
        c.s.close()


class HandlerTurnsTest(bigmaps.ViewersTest):
    VIEWERS = USERS + ["eleventh", "system:corv-scheduler"]

    def others(self):
        return [("the administrator", self.u.context()), ("the scheduler", self.contexts["system:corv-scheduler"]),
                ("an eleventh user", self.contexts["eleventh"])]

    def flood_rounds(self, conns_by_user, probes):
        """For each of `probes` (who, client context[, headers]) a round of the flood
        (`conns_by_user`: user -> its connections; the administrator as
        "admin") with that probe's GET:
        the probes' (who, status, flood requests unanswered when it was
        sent, answered before it), and the flood's statuses by user (the
        first byte of each answer's header block)."""
        mp = multiprocessing.get_context("spawn")
        sent, answered = mp.Value("q", 0), mp.Value("q", 0)
        procs, pipes = [], {}
        ca = self.u.cert("ca.crt")
        try:
            for u, n in conns_by_user.items():
                pair = ((self.u.cert("apiserver.crt"), self.u.cert("apiserver.key")) if u == "admin" else
                        (None, None) if u == TOKENS else
                        (os.path.join(self.work.name, u + ".crt"), os.path.join(self.work.name, u + ".key")))
                # A process for each four connections: one reader of many
                # would hold the flood back.
                for i in range(0, n, CONNS_PER_USER):
                    mine, theirs = mp.Pipe()
                    p = mp.Process(target=flood, args=(self.u.port, [pair] * min(CONNS_PER_USER, n - i), ca, theirs,
                                                       sent, answered), daemon=True)
                    p.start()
                    procs.append(p)
                    pipes[(u, i)] = mine
            for pipe in pipes.values():
                self.assertTrue(pipe.poll(120), "a flood process to connect")
                self.assertEqual(pipe.recv(), "ready")
            conns = sum(conns_by_user.values())
            seen, took_s, statuses = [], [], {u: {} for u in conns_by_user}
            for who, ctx, *headers in probes:
                probe = http.client.HTTPSConnection("localhost", self.u.port, context=ctx, timeout=120)
                probe.connect()
                start = answered.value
                sent.value = 0
                for pipe in pipes.values():
                    pipe.send("go")
                deadline = time.monotonic() + 120
                while sent.value < conns:
                    # Written in a few ms: a pause would let the handlers
                    # take what they queued.
                    self.assertLess(time.monotonic(), deadline, "the flood's requests to be written")
                before, began = answered.value, time.monotonic()
                probe.request("GET", SMALL, headers=dict({"Accept": "application/json"}, **dict(*headers)))
                r = probe.getresponse()
                ahead, took = answered.value - before, time.monotonic() - began
                body = r.read()
                if r.status != 200:
                    print("\n%s: %d %s %r" % (who, r.status, r.getheader("Retry-After"), body[:200]))
                probe.close()
                for (u, _), pipe in pipes.items():
                    self.assertTrue(pipe.poll(120), "a flood round to end")
                    failed, got = pipe.recv()
                    self.assertEqual(failed, [])
                    for k, n in got.items():
                        statuses[u][k] = statuses[u].get(k, 0) + n
                seen.append((who, r.status, STREAMS * conns - (before - start), ahead))
                took_s.append(round(took, 3))
            # The time each took is for the record only, not judged.
            print("\n(who, status, flood requests unanswered when it was sent, answered before it), seconds:",
                  *zip(seen, took_s), sep="\n  ")
            print("the flood's statuses' first bytes:", statuses)
            return seen, statuses
        finally:
            for pipe in pipes.values():
                try:
                    pipe.send("end")
                except OSError:
                    pass
            for p in procs:
                p.join(60)
                if p.is_alive():
                    p.kill()

    def test_others_are_answered_before_the_flood_waiting_ahead(self):
        seen, statuses = self.flood_rounds({u: CONNS_PER_USER for u in USERS}, self.others() * TRIES)
        for who, status, waiting, ahead in seen:
            self.assertEqual(status, 200, who)
            self.assertLess(ahead, AHEAD_AT_MOST * waiting, (who, seen))
        # Each user within its line: none of the flood is refused either.
        for u, got in statuses.items():
            self.assertEqual(set(got), {OK}, u)

    def test_a_user_past_its_line_alone_is_refused(self):
        # Twice the connections, 2,000 at once: past a user's 1,024, not
        # past the administrator's, which is held to the whole queue alone.
        conns = {u: CONNS_PER_USER for u in USERS}
        conns[USERS[0]] = conns["admin"] = 2 * CONNS_PER_USER
        seen, statuses = self.flood_rounds(conns, self.others())
        for who, status, _, _ in seen:
            self.assertEqual(status, 200, who)
        self.assertGreater(sum(n for k, n in statuses[USERS[0]].items() if k != OK), 0, statuses[USERS[0]])
        for u in USERS[1:] + ["admin"]:
            self.assertEqual(set(statuses[u]), {OK}, u)


class TokenFloodTest(HandlerTurnsTest):
    """One client floods with a fresh bearer token on each request, none of
    which authenticates: unknown tokens are their address's, one line, so
    the flood is held to a caller's share, and a user whose token did
    authenticate before waits in its own line."""
    VIEWERS = ["eleventh", "token-user"]

    @classmethod
    def setUpClass(cls):
        cls.tokens = tempfile.TemporaryDirectory()
        cls.token = uuid.uuid4().hex
        path = os.path.join(cls.tokens.name, "tokens.csv")
        with open(path, "w") as f:
            f.write("%s,token-user,token-user-1\n" % cls.token)
        cls.ARGS = ("--extra-config", "apiserver.Authentication.TokenFile.TokenFile=" + path)
        try:
            super().setUpClass()
        except BaseException:
            cls.tokens.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.tokens.cleanup()

    # Not this class's: it has no ten users.
    test_others_are_answered_before_the_flood_waiting_ahead = None
    test_a_user_past_its_line_alone_is_refused = None

    def test_fresh_tokens_fill_one_line_not_the_users_part(self):
        # Past the users' part with its small room (12,288), had each token
        # a line of its own.
        conns = 14 * CONNS_PER_USER
        bearer = {"Authorization": "Bearer " + self.token}
        tls = ssl.create_default_context(cafile=self.u.cert("ca.crt"))
        tls.maximum_version = ssl.TLSVersion.TLSv1_2
        first = http.client.HTTPSConnection("localhost", self.u.port, context=tls, timeout=120)
        first.request("GET", SMALL, headers=bearer)
        self.assertEqual(first.getresponse().status, 200, "the token user's first request")
        first.close()
        probes = [("the token user", tls, bearer), ("an eleventh user", self.contexts["eleventh"]),
                  ("the administrator", self.u.context())] * TRIES
        seen, statuses = self.flood_rounds({TOKENS: conns}, probes)
        for who, status, _, _ in seen:
            self.assertEqual(status, 200, (who, seen))
        # None of the flood authenticated, and its one line held it back.
        self.assertNotIn(OK, statuses[TOKENS])


if __name__ == "__main__":
    unittest.main()
