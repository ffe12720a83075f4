"""Writes that wait for the store hold no handler thread, on the real
unicorv binary: the store's raft loop is stopped from outside (ptrace of
that one thread, lib/held_store.py), then 48 clients each send one write
that the handlers used to wait for on their own thread (16 collection
deletes of a namespace's config maps, 16 updates of a namespace, 16 of a
service). While the store is held:

- every write reaches the store (its pending proposals count them) and
  none is answered;
- the process's handler threads ("api-handler", 32 for everyone) stay
  within that budget and fall back to fewer than 16 (what a burst started
  idles and ends): each waiting write used to hold one, and the pool
  started more past its budget;
- the administrator's GET of /version is answered.

Once the store goes on, every write is answered 200 with what it did."""
import http.client
import json
import threading
import unittest

from lib import held_store, threads
from lib.apiproc import Unicorv
from lib.wait import until

EACH = 16  # writes of each kind
HANDLER_THREADS = 32


def pending_proposals(u):
    s, text = u.request("GET", "/metrics")
    if s != 200:
        raise AssertionError("metrics: %s" % s)
    for line in text.splitlines():
        if line.startswith("hoard_server_proposals_pending "):
            return float(line.split()[1])
    raise AssertionError("no hoard_server_proposals_pending in /metrics")


@unittest.skipIf(held_store.why_not(), held_store.why_not())
class HeldStoreTest(unittest.TestCase):
    def setUp(self):
        self.u = Unicorv()
        try:
            self.u.start()
        except BaseException:
            self.u.close()
            raise

    def tearDown(self):
        self.u.close()

    def made(self, path, body):
        s, b = self.u.request("POST", path, body)
        self.assertEqual(s, 201, b)
        return b

    def test_writes_waiting_for_the_store_hold_no_handler_thread(self):
        writes = []  # (method, path, body, check of the answer)
        for i in range(EACH):
            ns = "gone-%d" % i
            self.made("/api/v1/namespaces", {"metadata": {"name": ns}})
            for k in range(2):
                self.made("/api/v1/namespaces/%s/configmaps" % ns, {"metadata": {"name": "cm-%d" % k}})
            writes.append(("DELETE", "/api/v1/namespaces/%s/configmaps" % ns, None,
                           lambda b: sorted(m["metadata"]["name"] for m in b["items"]) == ["cm-0", "cm-1"]))
        for i in range(EACH):
            ns = self.made("/api/v1/namespaces", {"metadata": {"name": "kept-%d" % i}})
            ns["metadata"]["labels"] = {"v": "new"}
            writes.append(("PUT", "/api/v1/namespaces/kept-%d" % i, ns,
                           lambda b: b["metadata"]["labels"] == {"v": "new"}))
        for i in range(EACH):
            svc = self.made("/api/v1/namespaces/default/services",
                            {"metadata": {"name": "svc-%d" % i}, "spec": {"ports": [{"port": 80}]}})
            svc["spec"]["ports"][0]["port"] = 81
            writes.append(("PUT", "/api/v1/namespaces/default/services/svc-%d" % i, svc,
                           lambda b: b["spec"]["ports"][0]["port"] == 81))

        conns = [self.u.conn(timeout=300) for _ in writes]
        for c in conns:
            c.connect()
        answers = [None] * len(writes)

        def write(i):
            method, path, body, _ = writes[i]
            c = conns[i]
            try:
                # A time-out of its own past the hold's.
                c.request(method, path + "?timeout=120s", body=json.dumps(body) if body is not None else None,
                          headers={"Content-Type": "application/json", "Accept": "application/json"})
                r = c.getresponse()
                answers[i] = (r.status, r.read().decode())
            except (OSError, http.client.HTTPException) as e:
                answers[i] = (None, repr(e))

        before = pending_proposals(self.u)
        held = held_store.Held(self.u.proc.pid)
        clients = []
        try:
            for i in range(len(writes)):
                t = threading.Thread(target=write, args=(i,), daemon=True)
                t.start()
                clients.append(t)
            # A collection delete's first delete, and each update, is one
            # proposal waiting.
            until("every write to wait in the store",
                  lambda: pending_proposals(self.u) >= before + len(writes), 60, pause=0.5)
            handlers = threads.named(self.u.proc.pid, "api-handler")
            self.assertLessEqual(handlers, HANDLER_THREADS,
                                 "%d handler threads while %d writes wait for the store" % (handlers, len(writes)))
            # What a burst of requests started idles and ends.
            threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                "the handler threads to go while the writes wait", 30)
            self.assertEqual([a for a in answers if a is not None], [], "answered while the store was held")
            s, b = self.u.request("GET", "/version")
            self.assertEqual(s, 200, b)
        finally:
            held.go()
        for t in clients:
            t.join(120)
        for (method, path, _, check), answer in zip(writes, answers):
            self.assertIsNotNone(answer, "%s %s never answered" % (method, path))
            status, text = answer
            self.assertEqual(status, 200, "%s %s: %s" % (method, path, text))
            self.assertTrue(check(json.loads(text)), "%s %s: %s" % (method, path, text))
        for c in conns:
            c.close()


if __name__ == "__main__":
    unittest.main()
