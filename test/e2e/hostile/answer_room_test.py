"""Four users with the view role on the real unicorv binary, with an answer
budget of 64 MB in all and 8 MB a user, and a 9 MB collection:

- each user's eight watches of the collection, never read, hold at most
  the user's part together: a watch's next event waits for room in it (the
  watch falls behind meanwhile, as a slow reader's does) rather than pass
  it. Meanwhile the administrator's reads, a component's (the scheduler's
  own identity) and a fifth view user's are each answered 200 at once.
  Before, each watch could pass its user's part by one event: four users'
  watches held 38 MB (54 MB on a slower build) where their parts are 32,
  beside the 9 MB of event encodings the watches share, and the fifth
  user's list could get 429;
- the same over WebSocket (a client over Python's socket and ssl modules),
  thirty watches a user: what their queues hold is counted in the users'
  parts and stays within them, the process's live allocations grow by no
  more than the parts and a small cost a connection, the others are
  answered, and a fifth user's WebSocket watch gets every map whole and in
  order. Before, a WebSocket watch's queue (up to 256 KiB and an event) was
  outside the budget: the count stayed at nothing while the 120 watches
  held some 110 MB more."""
import json
import os
import time
import unittest

from lib import bigmaps
from lib.wait import until
from lib.websocket import Socket
from held_answers_fair_http2_test import allocated_bytes

MB = 1 << 20
USERS = ["holding-%d" % i for i in range(4)]
PART = 8 * MB
WATCHES_PER_USER = 8
WEBSOCKETS_PER_USER = 30
# What a connection holds beside its answer's queue (its TLS state, its
# buffers), at most.
PER_CONNECTION = 128 * 1024
NS = "room"
WATCH = "/api/v1/namespaces/%s/configmaps?watch=1" % NS
SMALL = bigmaps.ViewersTest.SMALL
PROMPT_READS = [SMALL, SMALL + "/big-0?resourceVersion=0"]
TRIES = 5
# At once: well within the second a request waits for room.
PROMPT = 0.9
# What is held beside the users' parts: the encodings of the collection's
# events that the watches share (an owner of their own), and the others'
# answers (the held bytes read from /metrics among them).
SHARED_EVENTS = 10 * (900 * 1024 + 2048)
OTHERS = MB
# Long enough that nothing held is cut while the test runs.
WRITE_TIMEOUT = 600


class AnswerRoomTest(bigmaps.ViewersTest):
    ARGS = ("--extra-config", "apiserver.GenericServerRunOptions.MaxHeldAnswerMB=64",
            "--extra-config", "apiserver.GenericServerRunOptions.MaxHeldAnswerMBPerUser=8",
            "--extra-config", "apiserver.GenericServerRunOptions.WriteTimeout=%d" % WRITE_TIMEOUT)
    NS, MAPS, MAP_BYTES = NS, 10, 900 * 1024
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]

    def test_unread_watches_hold_at_most_their_users_parts(self):
        conns, began = bigmaps.open_silent(self.u.port, self.contexts, USERS, WATCHES_PER_USER, WATCH)
        try:
            samples = []

            def settled():
                # Every watch began, and what is held no longer grows: each
                # user's watches filled its part but for less than an event.
                samples.append(self.held())
                return (began()[0] and len(samples) > 5 and samples[-1] > len(USERS) * (PART - 2 * MB)
                        and samples[-1] - samples[-6] < MB)
            try:
                until("every watch under way and the held bytes settled", settled, 60, pause=0.2)
            except AssertionError as e:
                raise AssertionError("%s: held %r" % (e, samples[-6:])) from None
            self.assertLessEqual(max(samples), len(USERS) * PART + SHARED_EVENTS + OTHERS,
                                 "held past the users' parts: %r" % samples[-6:])
            self.assert_others_answered(PROMPT_READS, TRIES, PROMPT)
            self.assertLessEqual(self.held(), len(USERS) * PART + SHARED_EVENTS + OTHERS)
        finally:
            self.closed_and_given_back(conns)

    def lowest_allocated(self):
        """The lowest over a while of what the live allocations hold."""
        lowest, end = allocated_bytes(self.u), time.monotonic() + 3
        while time.monotonic() < end:
            time.sleep(0.5)
            lowest = min(lowest, allocated_bytes(self.u))
        return lowest

    def test_unread_websocket_watches_hold_at_most_their_users_parts(self):
        # A sanitized binary's allocations are not the allocator's the
        # store serves figures of.
        sanitized = bool(os.environ.get("ASAN_OPTIONS"))
        idle = None if sanitized else self.lowest_allocated()
        socks = [Socket(self.u.port, self.contexts[u], WATCH, rcvbuf=4096, read=False)
                 for u in USERS for _ in range(WEBSOCKETS_PER_USER)]
        try:
            samples = []

            def settled():
                samples.append(self.held())
                return (len(samples) > 5 and samples[-1] > len(USERS) * (PART - 2 * MB)
                        and samples[-1] - samples[-6] < MB)
            try:
                until("the WebSocket watches' queues counted and settled", settled, 60, pause=0.2)
            except AssertionError as e:
                raise AssertionError("%s: held %r" % (e, samples[-6:])) from None
            bound = len(USERS) * PART + SHARED_EVENTS + OTHERS
            self.assertLessEqual(max(samples), bound, "held past the users' parts: %r" % samples[-6:])
            if idle is not None:
                grown = self.lowest_allocated() - idle
                self.assertLess(grown, bound + len(socks) * PER_CONNECTION,
                                "live allocations grew %.1f MB with %d unread WebSocket watches" %
                                (grown / MB, len(socks)))
            self.assert_others_answered(PROMPT_READS, TRIES, PROMPT)
            reader = Socket(self.u.port, self.contexts["fifth"], WATCH)
            try:
                self.assertEqual(reader.status, 101)
                names = []
                for _ in range(self.MAPS):
                    op, data = reader.message()
                    self.assertEqual(op, 1, data[:200])
                    ev = json.loads(data)
                    self.assertEqual((ev["type"], len(ev["object"]["data"]["blob"])), ("ADDED", self.MAP_BYTES))
                    names.append(ev["object"]["metadata"]["name"])
                self.assertEqual(sorted(names), sorted("big-%d" % i for i in range(self.MAPS)))
            finally:
                reader.s.close()
            self.assertLessEqual(self.held(), bound)
        finally:
            self.closed_and_given_back([ws.s for ws in socks])


if __name__ == "__main__":
    unittest.main()
