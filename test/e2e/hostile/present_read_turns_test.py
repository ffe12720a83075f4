"""Watches from revision 0 of events (kept out of the watch cache, so each
first reads the whole present collection from the store), on the real
unicorv binary, with the reads' threads shared out by user. Four users with
the view role each open 48 such watches at once of 400 events of 60 KB and
never read them: each user's reads take turns within its share of the
read threads. The administrator's, a component's (the scheduler's
identity) and a fifth user's watch of the same kind on a small namespace,
sent once every flood watch has begun (their connections all made before
any flood request is sent, so the reads all queue within a moment), each
get their first event while more of the flood's reads still wait than
there are read threads (each read is one of the store's transactions,
counted once done, so its count tells how many are; the few others it
counts meanwhile are the cluster's own writes). Every flood watch gets its first event in the end. Before, the
reads were one queue: the others' reads came after every flood read queued
before them had begun, so at most the read threads' count still waited.

The same on a host of four usable cores (the binary's affinity), where the
read threads are four: the turns are still eight, so four users at one each
leave a turn for the fifth user beside the reserve. Before, the turns were
the threads: three users filled what users share, and the fifth user's
read waited behind every flood read queued before it."""
import http.client
import json
import os
import re
import select
import sys
import threading
import time
import unittest

from lib import bigmaps
from lib.wait import until
from present_reads_test import EVENT_BYTES, EVENTS, FLOOD, NS, PER_USER, SMALL_WATCH, USERS, add_events, budget

FLOOD_READS = len(USERS) * PER_USER
VIEWERS_ONE = USERS[:1]
# The fewest cores the pools count: the binary's read threads are then four.
SMALL_HOST = sorted(os.sched_getaffinity(0))[:4]
# Runs the binary with the cores SMALL_HOST names (it counts its cores by
# its affinity).
ON_CORES = "import os, sys; os.sched_setaffinity(0, %r); os.execv(sys.argv[1], sys.argv[1:])"
STORE_TXNS = re.compile(r"^hoard_debugging_mvcc_txn_total (\S+)$", re.M)


def first_bytes(conns, limit):
    """What each of `conns` sent until its first event began (or `limit`
    seconds passed), and those still without one."""
    got = {s: b"" for s in conns}
    pending = set(conns)
    deadline = time.monotonic() + limit
    while pending and time.monotonic() < deadline:
        ready, _, _ = select.select(list(pending), [], [], 1)
        for s in ready:
            while True:  # what TLS holds decoded is not seen by select
                got[s] += s.recv(4096)
                if b'"ADDED"' in got[s]:
                    pending.discard(s)
                    break
                if not s.pending():
                    break
    return got, pending


class PresentReadTurnsTest(bigmaps.ViewersTest):
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]
    CORES = None  # the binary's usable cores; None: this process's

    def turns(self):
        """How many reads may hold a turn at once: one a read thread, eight
        at least."""
        return max(8, max(4, len(self.CORES)) if self.CORES else budget())

    def store_txns(self):
        """The store's count of transactions made (each flood watch's read
        is one, counted once it is done)."""
        s, text = self.u.request("GET", "/metrics")
        self.assertEqual(s, 200, text)
        m = STORE_TXNS.search(text)
        self.assertIsNotNone(m, "no store transaction count on /metrics")
        return int(float(m.group(1)))

    def first_event(self, ctx):
        """One watch of SMALL_WATCH: its status and first event."""
        c = http.client.HTTPSConnection("localhost", self.u.port, context=ctx, timeout=120)
        try:
            c.request("GET", SMALL_WATCH, headers={"Accept": "application/json"})
            r = c.getresponse()
            line = r.readline() if r.status == 200 else r.read()
        finally:
            c.close()
        return r.status, json.loads(line)

    def test_others_reads_are_not_behind_four_users_reads(self):
        self.u.namespace(NS)
        add_events(self.u, NS, EVENTS, EVENT_BYTES)
        add_events(self.u, "small", 1, 10)
        before = self.store_txns()
        conns, began = bigmaps.open_silent(self.u.port, self.contexts, USERS, PER_USER, FLOOD, together=True)
        try:
            # Every flood watch has begun (its answer's head comes before its
            # read): each read is done or waits in its user's turns.
            until("every flood watch's head", lambda: began()[0], 120, pause=0.05)
            waiting_when_answered, errors = {}, []
            waiting_when_asked = FLOOD_READS - (self.store_txns() - before)

            def ask(who, ctx):
                try:
                    status, ev = self.first_event(ctx)
                    self.assertEqual(status, 200, (who, ev))
                    self.assertEqual((ev["type"], ev["object"]["metadata"]["name"]), ("ADDED", "ev-0"), who)
                    waiting_when_answered[who] = FLOOD_READS - (self.store_txns() - before)
                except BaseException as e:  # reported on the test's thread
                    errors.append(e)
            askers = [threading.Thread(target=ask, args=o) for o in self.others()]
            for t in askers:
                t.start()
            for t in askers:
                t.join(150)
            if errors:
                raise errors[0]
            self.assertEqual(len(waiting_when_answered), 3, waiting_when_answered)
            # Behind one queue, the read would have come after every flood
            # read queued before it had begun: no more of them waiting than
            # may hold a turn.
            for who, waiting in waiting_when_answered.items():
                self.assertGreater(waiting, self.turns(),
                                   "%s's read waited behind the flood: %d of its %d reads still waiting by then (%r)"
                                   % (who, waiting, FLOOD_READS, waiting_when_answered))
            self.check_passed(waiting_when_asked, waiting_when_answered)
            # None of the flood's reads is lost: each watch's first event
            # begins after its head.
            got, pending = first_bytes(conns, 300)
            self.assertEqual(len(pending), 0, "%d flood watches never got their first event" % len(pending))
            self.assertEqual({g.split(b"\r\n")[0] for g in got.values()}, {b"HTTP/1.1 200 OK"})
        finally:
            for s in conns:
                s.close()

    def check_passed(self, asked, answered):
        """A further check of how long the fifth user's read waited, from
        how many of the flood's reads were waiting when the others asked
        (`asked`) and when each was answered (`answered`)."""


class SmallHostPresentReadTurnsTest(PresentReadTurnsTest):
    CORES = SMALL_HOST
    WRAP = (sys.executable, "-c", ON_CORES % (SMALL_HOST,))

    def check_passed(self, asked, answered):
        """With four threads the flood's reads go fast: what tells is how
        many were done while the fifth user's read waited. With a turn of
        its own it waits in the pool behind at most the reads holding a
        turn; but its connection, handshake and request take their time on
        a loaded host, the flood's reads going on meanwhile, and the others'
        reads and the cluster's writes are counted too. Behind one queue it
        came after every flood read queued before it: all of those still
        waiting when it asked."""
        passed = asked - answered["a fifth user"]
        self.assertLess(passed, asked // 2,
                        "the fifth user's read waited behind %d of the flood's reads (%d waiting when it asked, "
                        "%r when answered)" % (passed, asked, answered))


class EndedWhileQueuedTest(PresentReadTurnsTest):
    """One user's 160 watches from revision 0 of the large collection, never
    read: its reads take its one turn one after another (a few seconds in
    all). Its next watch of the same kind, on a small namespace with a
    time-out of a second, ends at that time-out, its stream empty, while
    some of the 160 reads still wait: it leaves the queue once it ended,
    holding no place there. Before, it ended only once its turn came, after
    every read queued before it (none waiting by then)."""
    VIEWERS = [USERS[0]]
    # Within a user's long-running places (200), with room for one more.
    WATCHES = 160
    TIMED = SMALL_WATCH.replace("timeoutSeconds=50", "timeoutSeconds=1")
    test_others_reads_are_not_behind_four_users_reads = None

    def test_a_watch_ended_while_its_read_waits_leaves_at_its_time_out(self):
        self.u.namespace(NS)
        add_events(self.u, NS, EVENTS, EVENT_BYTES)
        add_events(self.u, "small", 1, 10)
        before = self.store_txns()
        conns, began = bigmaps.open_silent(self.u.port, self.contexts, VIEWERS_ONE, self.WATCHES, FLOOD)
        try:
            until("every flood watch's head", lambda: began()[0], 120, pause=0.05)
            c = http.client.HTTPSConnection("localhost", self.u.port, context=self.contexts[USERS[0]], timeout=120)
            try:
                c.request("GET", self.TIMED, headers={"Accept": "application/json"})
                r = c.getresponse()
                body = r.read()  # to the stream's end
            finally:
                c.close()
            waiting = self.WATCHES - (self.store_txns() - before)
            self.assertEqual((r.status, body), (200, b""))
            # Its read never began: its end came while the user's reads
            # queued before it still waited.
            self.assertGreater(waiting, 0, "the watch ended only once its turn came: %d of the user's %d reads "
                               "still waiting" % (waiting, self.WATCHES))
            # The flood's reads go on past it: none is lost.
            got, pending = first_bytes(conns, 300)
            self.assertEqual(len(pending), 0, "%d flood watches never got their first event" % len(pending))
        finally:
            for s in conns:
                s.close()


if __name__ == "__main__":
    unittest.main()
