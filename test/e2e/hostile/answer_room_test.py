"""Four users with the view role each fill their part of the budget of
answers held for clients that do not read them, on the real unicorv
binary (64 MB in all, 8 MB a user): eight watches each of a 9 MB
collection, never read. Then each runs twelve clients that list a small
namespace over and over: with the user's part full such a list waits for
room (up to 1 s), then is refused 429 with Retry-After. The API server has
32 handler threads for everyone; these 48 waits must hold none of them:

- the process's handler threads ("api-handler") fall back to fewer than
  half the pool while the lists wait;
- meanwhile the administrator's reads, a component's (the scheduler's own
  identity) and a fifth view user's small list and get at version 0 are
  each answered 200 well within a wait (before, the 48 waits held every
  handler thread for their second each, and those reads waited in the
  handlers' queue)."""
import unittest

from lib import bigmaps, threads
from lib.wait import until

MB = 1 << 20
USERS = ["holding-%d" % i for i in range(4)]
WATCHES_PER_USER = 8
LISTS_PER_USER = 12
HANDLER_THREADS = 32
NS = "room"
WATCH = "/api/v1/namespaces/%s/configmaps?watch=1" % NS
SMALL = bigmaps.ViewersTest.SMALL
PROMPT_READS = [SMALL, SMALL + "/big-0?resourceVersion=0"]
# Within the second a list waits for room: an answer that waited for one
# of those waits to give its thread back takes longer.
PROMPT = 0.9
# Long enough that nothing held is cut while the test runs.
WRITE_TIMEOUT = 600


class AnswerRoomTest(bigmaps.ViewersTest):
    ARGS = ("--extra-config", "apiserver.GenericServerRunOptions.MaxHeldAnswerMB=64",
            "--extra-config", "apiserver.GenericServerRunOptions.MaxHeldAnswerMBPerUser=8",
            "--extra-config", "apiserver.GenericServerRunOptions.WriteTimeout=%d" % WRITE_TIMEOUT)
    NS, MAPS, MAP_BYTES = NS, 10, 900 * 1024
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]

    def test_lists_waiting_for_room_in_their_users_part_hold_no_handler_thread(self):
        conns, began = bigmaps.open_silent(self.u.port, self.contexts, USERS, WATCHES_PER_USER, WATCH)
        try:
            until("each user's part of the budget full", lambda: self.held() > len(USERS) * 8 * MB, 60)
            jobs = [(self.contexts[u], SMALL) for u in USERS for _ in range(LISTS_PER_USER)]
            with bigmaps.Repeaters(self.u.port, jobs) as lists:
                until("every waiting list to be answered once", lists.every_one_answered, 60, pause=0.1)
                self.assertEqual(lists.seen(), {429}, "the lists of users whose part is full")
                self.assertEqual(lists.retry_after(429), "1", "the refused list's Retry-After")

                threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                    "the handler threads to go while the lists wait", 30)
                self.assert_others_answered(PROMPT_READS, 5, PROMPT)
        finally:
            for s in conns:
                s.close()


if __name__ == "__main__":
    unittest.main()
