"""Watches from revision 0 of a resource the API server keeps out of its
watch cache (events), on the real unicorv binary. Such a watch first reads
the whole present collection from the store. Four users with the view role
each open 48 such watches at once of a large event collection (400 events
of 60 KB) and never read them:

- the shared wait pool ("waiting" threads), which runs the controllers'
  lists, watches and leases, starts no thread for them past its budget
  (one per core, four at least) or the count it had before (before, each
  read counted as a wait there and started threads past it: 21 became 39);
- the reads' own threads ("present-read") stay within that budget;
- meanwhile the administrator's, a component's (the scheduler's identity)
  and a fifth user's watch of the same kind on a small namespace gets 200
  and its present event, and their small reads 200;
- every flood watch is answered 200."""
import http.client
import json
import os
import threading
import unittest

from lib import bigmaps, threads
from lib.wait import until

USERS = ["present-%d" % i for i in range(4)]
PER_USER = 48
NS = "crowd"
EVENTS = 400
EVENT_BYTES = 60 * 1024
FLOOD = "/api/v1/namespaces/%s/events?watch=true&resourceVersion=0" % NS
SMALL_WATCH = "/api/v1/namespaces/small/events?watch=true&resourceVersion=0&timeoutSeconds=50"
SMALL_READ = "/api/v1/namespaces/small/events/ev-0"
SHARED = "waiting"
READS = "present-read"


def budget():
    """The pools' bound for this host: one thread per usable core, four at
    least."""
    return max(4, len(os.sched_getaffinity(0)))


def event(ns, name, size):
    return {"apiVersion": "v1", "kind": "Event",
            "metadata": {"name": name, "annotations": {"pad": "x" * size}},
            "involvedObject": {"kind": "Pod", "name": "p", "namespace": ns},
            "reason": "Probe", "message": "m", "type": "Normal"}


def add_events(u, ns, count, size):
    for i in range(count):
        s, b = u.request("POST", "/api/v1/namespaces/%s/events" % ns, event(ns, "ev-%d" % i, size))
        assert s == 201, (s, b)


class PresentReadsTest(bigmaps.ViewersTest):
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]

    def first_event(self, ctx):
        """One watch of SMALL_WATCH: its status and first event."""
        c = http.client.HTTPSConnection("localhost", self.u.port, context=ctx, timeout=60)
        try:
            c.request("GET", SMALL_WATCH, headers={"Accept": "application/json"})
            r = c.getresponse()
            line = r.readline() if r.status == 200 else r.read()
        finally:
            c.close()
        return r.status, json.loads(line)

    def test_reads_of_the_present_state_start_no_thread_past_the_budget(self):
        self.u.namespace(NS)
        add_events(self.u, NS, EVENTS, EVENT_BYTES)
        add_events(self.u, "small", 1, 10)
        pid = self.u.proc.pid
        # The components' own start may have grown the shared pool past its
        # budget (their waits on this server do); the flood must add none.
        shared_bound = max(budget(), threads.named(pid, SHARED))
        seen = []  # (shared, reads)
        stop = threading.Event()

        def count():
            while not stop.is_set():
                seen.append((threads.named(pid, SHARED), threads.named(pid, READS)))
                stop.wait(0.05)  # the sampling pace, not a wait for the server
        counter = threading.Thread(target=count, daemon=True)
        counter.start()
        conns, began = bigmaps.open_silent(self.u.port, self.contexts, USERS, PER_USER, FLOOD)
        try:
            for who, ctx in self.others():
                status, ev = self.first_event(ctx)
                self.assertEqual(status, 200, (who, ev))
                self.assertEqual((ev["type"], ev["object"]["metadata"]["name"]), ("ADDED", "ev-0"), who)
                self.assertEqual(bigmaps.status_of(self.u.port, ctx, SMALL_READ), 200, who)
            until("every flood watch's head", lambda: began()[0], 120, pause=0.2)
            heads = {s.recv(64).split(b"\r\n")[0] for s in conns}
            self.assertEqual(heads, {b"HTTP/1.1 200 OK"})
        finally:
            stop.set()
            counter.join(10)
            for s in conns:
                s.close()
        self.assertLessEqual(max(n for n, _ in seen), shared_bound,
                             "shared wait pool threads past %d: %r" % (shared_bound, seen[-40:]))
        self.assertLessEqual(max(n for _, n in seen), budget(), "read threads past the budget: %r" % seen[-40:])


if __name__ == "__main__":
    unittest.main()
