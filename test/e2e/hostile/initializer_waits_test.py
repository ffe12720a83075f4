"""Creates that wait for their objects' initializers, on the real unicorv
binary. An ordinary user with the edit role may name pending initializers
in the config maps it creates (no admission plugin stops it by default);
such a create is answered only once every initializer is done, and no one
may ever come. Four users each send sixteen such creates. The API server
has 32 handler threads for everyone; these 64 waits must hold none:

- the process's handler threads ("api-handler") fall back to fewer than
  half the pool while every create still waits (before, each held a
  handler thread and the pool started more past its budget: 64 for the
  64);
- meanwhile the administrator's, a component's (the scheduler's identity)
  and a fifth user's reads that need a handler thread are answered 200,
  and a fifth user's create of a plain config map 201;
- one waiting create whose initializer the administrator then finishes is
  answered 201 with the object initialized;
- every other waiting create is answered 504 "request did not complete
  within allowed duration" once its time-out (50 s, the request's
  `timeout`) passed."""
import http.client
import json
import threading
import unittest

from lib import bigmaps, threads
from lib.wait import until

USERS = ["initwait-%d" % i for i in range(4)]
PER_USER = 16
HANDLER_THREADS = 32
NS = "initwait"
MAPS = "/api/v1/namespaces/%s/configmaps" % NS
PROMPT_READS = [bigmaps.ViewersTest.SMALL, bigmaps.ViewersTest.SMALL + "/big-0?resourceVersion=0"]
TRIES = 3
FINISHED = "waiting-0-0"  # the create whose initializer is done
# The waiting creates' own time-out: room for the checks below, within the
# request's deadline (60 s).
WAIT = "50s"


def pending(name):
    return {"apiVersion": "v1", "kind": "ConfigMap",
            "metadata": {"name": name, "initializers": {"pending": [{"name": "never.example.com"}]}}}


class InitializerWaitsTest(bigmaps.ViewersTest):
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]

    def setUp(self):
        self.u.namespace(NS)
        self.editors = bigmaps.allowed_users(self.u, self.work.name, NS + "-edit", USERS + ["fifth"], MAPS,
                                             role="edit")
        self.lock = threading.Lock()
        self.answers = {}  # name -> (status, body)

    def create(self, ctx, name):
        c = http.client.HTTPSConnection("localhost", self.u.port, context=ctx, timeout=120)
        try:
            c.request("POST", MAPS + "?timeout=" + WAIT, json.dumps(pending(name)),
                      {"Content-Type": "application/json", "Accept": "application/json"})
            r = c.getresponse()
            answer = (r.status, json.loads(r.read()))
        except (OSError, http.client.HTTPException, ValueError) as e:
            answer = (None, repr(e))
        finally:
            c.close()
        with self.lock:
            self.answers[name] = answer

    def answered(self):
        with self.lock:
            return dict(self.answers)

    def stored(self):
        """The names of the waiting creates' objects the store holds."""
        s, b = self.u.request("GET", MAPS + "?includeUninitialized=true")
        self.assertEqual(s, 200, b)
        return {m["metadata"]["name"] for m in b["items"]}

    def test_creates_waiting_for_initializers_hold_no_handler_thread(self):
        names = {"waiting-%d-%d" % (i, n): self.editors[u] for i, u in enumerate(USERS) for n in range(PER_USER)}
        creates = [threading.Thread(target=self.create, args=(ctx, name), daemon=True) for name, ctx in names.items()]
        for t in creates:
            t.start()
        try:
            until("every waiting create's object stored", lambda: set(names) <= self.stored(), 60, pause=0.2)
            self.assertEqual(self.answered(), {}, "creates answered before their initializers were done")

            threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                "the handler threads to go while the creates wait", 20)
            self.assert_others_answered(PROMPT_READS, TRIES)
            self.assertEqual(bigmaps.status_of(self.u.port, self.editors["fifth"], MAPS), 200)
            c = http.client.HTTPSConnection("localhost", self.u.port, context=self.editors["fifth"], timeout=60)
            c.request("POST", MAPS, json.dumps({"apiVersion": "v1", "kind": "ConfigMap",
                                                "metadata": {"name": "plain"}, "data": {"a": "b"}}),
                      {"Content-Type": "application/json"})
            r = c.getresponse()
            self.assertEqual(r.status, 201, r.read())
            c.close()
            self.assertEqual(self.answered(), {}, "creates answered before their initializers were done")

            # The administrator finishes one object's initialization: its
            # create is answered with it.
            s, obj = self.u.request("GET", MAPS + "/" + FINISHED + "?includeUninitialized=true")
            self.assertEqual(s, 200, obj)
            del obj["metadata"]["initializers"]
            s, b = self.u.request("PUT", MAPS + "/" + FINISHED, obj)
            self.assertEqual(s, 200, b)
            until("the finished create's answer", lambda: FINISHED in self.answered(), 30, pause=0.1)
            status, body = self.answered()[FINISHED]
            self.assertEqual(status, 201, body)
            self.assertNotIn("initializers", body["metadata"])

            until("every waiting create answered", lambda: len(self.answered()) == len(names), 120, pause=0.5)
        finally:
            for t in creates:
                t.join(120)
        for name, (status, body) in self.answered().items():
            if name == FINISHED:
                continue
            self.assertEqual(status, 504, (name, body))
            self.assertIn("request did not complete within allowed duration", body["message"])


if __name__ == "__main__":
    unittest.main()
