"""Four users with the view role each keep sixteen lists going at once on
the real unicorv binary: lists of a collection at a resource version the
server has not reached, each waiting 3 s for the watch cache and then
answered 504, over and over. A user has at most four lists made at once;
the rest of its lists wait for a turn (up to 1 s), then are refused 429.
The API server has 32 handler threads for everyone; neither the lists
waiting for the cache nor those waiting for their turn may hold one:

- the process's handler threads ("api-handler") fall back to fewer than
  half the pool while the lists wait;
- meanwhile the administrator's reads, a component's (the scheduler's own
  identity) and a fifth view user's, a list and a get at version 0 (reads
  that need a handler thread), are each answered 200 well within a turn's
  wait (before, the 48 lists waiting for a turn held every handler thread
  for their second each, and those reads waited in the handlers' queue);
- every waiting list is answered: 504 "Too large resource version" for
  the ones that had their turn, 429 with Retry-After for the others."""
import json
import unittest

from lib import bigmaps, threads
from lib.wait import until

USERS = ["listing-%d" % i for i in range(4)]
LISTS_PER_USER = 16
HANDLER_THREADS = 32
LIST = bigmaps.ViewersTest.SMALL
WAITING = LIST + "?resourceVersion=999999999"
PROMPT_READS = [LIST, LIST + "/big-0?resourceVersion=0"]
TRIES = 5
# Within the second a list waits for its turn: an answer that waited for
# one of those waits to give its thread back takes longer.
PROMPT = 0.9


class ListTurnsTest(bigmaps.ViewersTest):
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]

    def test_lists_waiting_for_their_turn_hold_no_handler_thread(self):
        jobs = [(self.contexts[u], WAITING) for u in USERS for _ in range(LISTS_PER_USER)]
        with bigmaps.Repeaters(self.u.port, jobs) as lists:
            until("every waiting list to be answered once", lists.every_one_answered, 60, pause=0.1)
            until("both kinds of answer", lambda: lists.first(504) and lists.first(429), 60, pause=0.1)
            self.assertEqual(lists.seen(), {504, 429}, "the waiting lists' answers")
            self.assertIn("Too large resource version", json.loads(lists.first(504))["message"])
            self.assertEqual(lists.retry_after(429), "1", "the refused list's Retry-After")

            threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                "the handler threads to go while the lists wait", 30)
            self.assert_others_answered(PROMPT_READS, TRIES, PROMPT)


if __name__ == "__main__":
    unittest.main()
