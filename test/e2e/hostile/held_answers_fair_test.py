"""Ten users with the view role each open 40 unread HTTP/1.1 watches of a
6 MB collection (4 KB receive buffers, nothing read) on the real unicorv
binary, with an answer budget of 96 MB in all and 64 MB a user: a stream
queues at most about 300 KB, so together they would fill the 72 MB users
share. Meanwhile:

- an eleventh view user's small list of another namespace is answered 200
  within 3 s: the last part of what users share is only for users holding
  little;
- once the users filled what users holding more than a little may (should
  the flood settle short of it, more watches fill it), a watcher's own next
  list gets 429 with Retry-After and the eleventh user's list is still
  answered;
- the process's resident memory stays within 1.5 times what the budget
  counts (apiserver_held_answer_bytes on /metrics) above its figure
  before the watches: the budget counts what is held for an answer, its
  copies included."""
import json
import re
import time
import unittest

from lib import bigmaps
from lib.wait import until

MB = 1 << 20
TOTAL_MB = 96
PER_USER_MB = 64
MAPS = 300
MAP_BYTES = 20 * 1024  # a list of all of them is about 6 MB
USERS = ["watcher-%d" % i for i in range(10)]
WATCHES_PER_USER = 40
# Long enough that nothing held is cut while the test runs.
WRITE_TIMEOUT = 600
USERS_PART = (TOTAL_MB - TOTAL_MB // 4) * MB
# What users holding more than a little (a thirty-second of a user's part)
# may fill together: the rest of the users' part is for users holding little.
HEAVY_PART = USERS_PART - min(11 * (PER_USER_MB * MB // 32), USERS_PART // 2)
NS = "fair"
WATCH = "/api/v1/namespaces/%s/configmaps?watch=1" % NS
FULL_LIST = "/api/v1/namespaces/%s/configmaps" % NS
SMALL = bigmaps.ViewersTest.SMALL
# Longer than the heap's release of freed memory (every 10 s).
SETTLE = 11
# How little the held count moves over six samples once nothing more is
# written (the cluster's own answers come and go meanwhile).
SETTLED = 64 << 10


def rss_bytes(pid):
    """The process's resident anonymous memory: what it allocated. Pages of
    its code and other files are left out: the server gives back those its
    start touched, and the kernel maps them again as the code runs."""
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^RssAnon:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024


class HeldAnswersFairTest(bigmaps.ViewersTest):
    ARGS = ("--extra-config", "apiserver.GenericServerRunOptions.MaxHeldAnswerMB=%d" % TOTAL_MB,
            "--extra-config", "apiserver.GenericServerRunOptions.MaxHeldAnswerMBPerUser=%d" % PER_USER_MB,
            "--extra-config", "apiserver.GenericServerRunOptions.WriteTimeout=%d" % WRITE_TIMEOUT)
    NS, MAPS, MAP_BYTES = NS, MAPS, MAP_BYTES
    VIEWERS = USERS + ["eleventh"]
    BOUNDS_RESIDENT_MEMORY = True

    def open_flood(self):
        """Opens every user's watches; gives the connections and a call
        that tells whether every watch began, and how many did."""
        conns, began = bigmaps.open_silent(self.u.port, self.contexts, USERS, WATCHES_PER_USER, WATCH)

        def under_way():
            done, n = began()
            return done, "%d of %d watches under way" % (n, len(conns))
        return conns, under_way

    def resident(self):
        """The lowest figure over a while: the heap's freed memory goes back
        to the system every 10 s, and a burst of answers built and refused
        frees what it made."""
        lowest, end = rss_bytes(self.u.proc.pid), time.monotonic() + SETTLE
        while time.monotonic() < end:
            time.sleep(0.5)
            lowest = min(lowest, rss_bytes(self.u.proc.pid))
        return lowest

    def memory(self):
        """What the process holds, as the bound reads it: its resident
        figure."""
        return self.resident()

    def heavy_watcher(self, conns):
        """A watcher holding more than a little, whose next list the full
        users' part refuses: each opened its watches in turn, the first
        before the others filled it."""
        return USERS[0]

    def top_up(self, conns):
        """One more unread watch of each user's: their events are written
        until what users holding more than a little may fill is full."""
        conns.extend(bigmaps.silent(self.u.port, self.contexts[u], WATCH) for u in USERS)

    def fill(self, conns, began):
        """Waits until every watch began and the users filled what users
        holding more than a little may: a watcher's own small list no longer
        fits. Gives that refusal's head. Where the flood settles short of it
        (the streams queue what they may, and a list larger than what is
        left no longer fits), more watches write their events until it is
        full."""
        state = [False, ""]
        samples = []
        refused = []

        def full():
            state[:] = began()
            samples.append(self.held())
            last = samples[-6:]
            if not (state[0] and len(last) == 6):
                return False
            spread = max(last) - min(last)
            near = min(last) > HEAVY_PART - MB and spread < MB
            if near:
                # The server admits a list while it fits (what is held plus
                # the list within the part), so what is held may stand just
                # short of the part, and stay there: a watch waiting for room
                # writes again only once the part has a margin free, which
                # the count near the part never leaves. So the heavy user
                # asks for a list larger than what may be left (its
                # collection's, 6 MB), whose answer tells: a small list may
                # still fit in the last bytes.
                status, head, _ = bigmaps.answer(self.u.port, self.contexts[self.heavy_watcher(conns)], FULL_LIST)
                if status == 429:
                    refused.append(head)
                    return True
            # Short of it and standing still, not filling slowly on a
            # loaded machine: watches made too early would only hold more
            # than the count says while the flood still fills.
            if last[-1] <= HEAVY_PART and (near or spread < SETTLED):
                self.top_up(conns)
                samples.clear()
            return False
        try:
            until("every answer under way and the users' part full", full, 120, pause=0.5)
        except AssertionError as e:
            raise AssertionError("%s: %s, held %r of %d" % (e, state[1], samples[-6:], HEAVY_PART)) from None
        return refused[0]

    def settle(self, began):
        """Waits until every watch began and what is held no longer grows
        past half the users' part: the flood took what it takes."""
        state = [False, ""]
        samples = []

        def settled():
            state[:] = began()
            samples.append(self.held())
            return (state[0] and len(samples) > 5
                    and samples[-1] > USERS_PART // 2 and samples[-1] - samples[-6] < MB)
        try:
            until("every answer under way and the held bytes settled", settled, 120, pause=0.5)
        except AssertionError as e:
            raise AssertionError("%s: %s, held %r" % (e, state[1], samples[-6:])) from None

    def assert_eleventh_answered(self):
        deadline = time.monotonic() + 3
        tries = []
        while True:
            status, head, body = bigmaps.answer(self.u.port, self.contexts["eleventh"], SMALL)
            tries.append(status)
            if status == 200:
                break
            self.assertLess(time.monotonic(), deadline, "the eleventh user's list within 3 s: %r" % tries)
        self.assertEqual(len(json.loads(body)["items"]), 1)

    def test_ten_watching_users_leave_an_eleventh_its_list_and_memory_stays_counted(self):
        idle = self.memory()
        conns = []
        try:
            conns, began = self.open_flood()
            self.settle(began)
            self.assert_eleventh_answered()

            holds = self.memory()
            held = self.held()
            self.assertLessEqual(holds - idle, 1.5 * held,
                                 "%d MB held above the idle %d MB for %d MB counted" %
                                 ((holds - idle) // MB, idle // MB, held // MB))

            # Once full, as the server counts it: a list larger than what
            # is left does not fit for a user holding more than a little,
            # and the eleventh user's small list still does.
            head = self.fill(conns, began)
            self.assertRegex(head, r"(?im)^retry-after: \d+\r?$")
            self.assert_eleventh_answered()
        finally:
            for s in conns:
                s.close()
        until("the held bytes to go back", lambda: self.held() < MB, 120)


if __name__ == "__main__":
    unittest.main()
