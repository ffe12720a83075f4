"""Four users with the view role keep reads waiting on the real unicorv
binary: each runs sixteen clients that get a config map (twelve) or list
the collection (four, the lists one user may have made at once) at a
resource version the server has not reached, which waits for the watch
cache (3 s) and then answers 504, over and over. The API server has 32
handler threads for everyone; these 64 waits must hold none of them:

- the process's handler threads ("api-handler") fall back to fewer than
  half the pool while the reads wait;
- meanwhile the administrator's reads, a component's (the scheduler's own
  identity) and a fifth view user's, a list and a get at version 0 (reads
  that need a handler thread; a plain get of one object is answered on its
  connection's loop), are each answered 200 well within the reads' wait
  (before, each waited in the handlers' queue for a thread that a waiting
  read gave back only after its 3 s);
- each waiting read is answered its 504 "Too large resource version"."""
import json
import unittest

from lib import bigmaps, threads
from lib.wait import until

USERS = ["waiting-%d" % i for i in range(4)]
GETS_PER_USER, LISTS_PER_USER = 12, 4
HANDLER_THREADS = 32
FUTURE = "resourceVersion=999999999"
ONE = bigmaps.ViewersTest.SMALL + "/big-0"
WAITING = [ONE + "?" + FUTURE] * GETS_PER_USER + [bigmaps.ViewersTest.SMALL + "?" + FUTURE] * LISTS_PER_USER
# Reads of the others that are answered on a handler thread.
PROMPT_READS = [bigmaps.ViewersTest.SMALL, ONE + "?resourceVersion=0"]
TRIES = 5
# Well within the 3 s a waiting read takes: an answer that waited for one
# of them to give its thread back takes longer.
PROMPT = 1.5


class WaitingReadsTest(bigmaps.ViewersTest):
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]

    def test_reads_waiting_for_the_cache_hold_no_handler_thread(self):
        jobs = [(self.contexts[u], p) for u in USERS for p in WAITING]
        with bigmaps.Repeaters(self.u.port, jobs) as reads:
            until("every waiting read to be answered once", reads.every_one_answered, 60, pause=0.1)
            self.assertEqual(reads.seen(), {504}, "the waiting reads' answers")
            self.assertIn("Too large resource version", json.loads(reads.first(504))["message"])

            threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                "the handler threads to go while the reads wait", 30)

            self.assert_others_answered(PROMPT_READS, TRIES, PROMPT)


if __name__ == "__main__":
    unittest.main()
