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
import http.client
import itertools
import json
import threading
import time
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

    def timed_get(self, ctx, path):
        c = http.client.HTTPSConnection("localhost", self.u.port, context=ctx, timeout=60)
        try:
            start = time.monotonic()
            c.request("GET", path, headers={"Accept": "application/json"})
            r = c.getresponse()
            r.read()
            return r.status, time.monotonic() - start
        finally:
            c.close()

    def test_lists_waiting_for_their_turn_hold_no_handler_thread(self):
        stop = threading.Event()
        answers = {}  # client -> statuses seen
        bodies = {}  # status -> (head, first body)
        lock = threading.Lock()

        def client(n, user):
            c = http.client.HTTPSConnection("localhost", self.u.port, context=self.contexts[user], timeout=60)
            try:
                while not stop.is_set():
                    c.request("GET", WAITING, headers={"Accept": "application/json"})
                    r = c.getresponse()
                    body = r.read()
                    with lock:
                        answers.setdefault(n, []).append(r.status)
                        bodies.setdefault(r.status, (r.getheader("Retry-After"), body))
            except (OSError, http.client.HTTPException):
                pass
            finally:
                c.close()

        clients = [threading.Thread(target=client, args=(i * LISTS_PER_USER + j, u), daemon=True)
                   for i, u in enumerate(USERS) for j in range(LISTS_PER_USER)]
        for t in clients:
            t.start()
        try:
            def every_client_answered():
                with lock:
                    return len(answers) == len(clients)
            until("every waiting list to be answered once", every_client_answered, 60, pause=0.1)
            until("both kinds of answer", lambda: {504, 429} <= set(bodies), 60, pause=0.1)
            with lock:
                seen = {s for statuses in answers.values() for s in statuses}
                timed_out, refused = bodies[504], bodies[429]
            self.assertEqual(seen, {504, 429}, "the waiting lists' answers")
            self.assertIn("Too large resource version", json.loads(timed_out[1])["message"])
            self.assertEqual(refused[0], "1", "the refused list's Retry-After")

            threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                "the handler threads to go while the lists wait", 30)

            for _ in range(TRIES):
                for (who, ctx), path in itertools.product(self.others(), PROMPT_READS):
                    status, took = self.timed_get(ctx, path)
                    self.assertEqual(status, 200, (who, path))
                    self.assertLess(took, PROMPT, (who, path))
        finally:
            stop.set()
            for t in clients:
                t.join(60)


if __name__ == "__main__":
    unittest.main()
