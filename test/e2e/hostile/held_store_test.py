"""Writes that wait for the store hold no handler thread, on the real
unicorv binary: the store's raft loop is stopped from outside (ptrace of
that one thread, lib/held_store.py), then clients each send one write
that the handlers used to wait for on their own thread. While the store
is held:

- every write reaches its wait (the store's pending proposals count the
  ones that wait there; the server has read every request) and none is
  answered;
- the process's handler threads ("api-handler", 32 for everyone) stay
  within that budget and fall back to fewer than 16 (what a burst started
  idles and ends): each waiting write used to hold one, and the pool
  started more past its budget;
- the administrator's GET of /version is answered, and so are the
  administrator's, the scheduler's identity's and a fifth user's lists at
  version 0 (served from the watch cache, on a handler thread).

Once the store goes on, every write is answered with what it did.

The writes: 16 collection deletes of a namespace's config maps, 16
updates of a namespace, 16 of a service's port; and, from four users with
the `edit` role, service creates, deletes and type changes, whose cluster
IPs and node ports are taken and given back through the store's range
records, one change at a time."""
import http.client
import json
import tempfile
import threading
import time
import unittest

from lib import bigmaps, held_store, threads
from lib.apiproc import Unicorv
from lib.certs import user_context
from lib.wait import until

EACH = 16  # writes of each kind
HANDLER_THREADS = 32
WRITERS = ["writer-%d" % i for i in range(4)]
SERVICES = "/api/v1/namespaces/default/services"
# Well within any wait of a held write: an answer that waited for a
# handler thread a held write kept takes as long as the hold.
PROMPT = 1.5


def pending_proposals(u):
    s, text = u.request("GET", "/metrics")
    if s != 200:
        raise AssertionError("metrics: %s" % s)
    for line in text.splitlines():
        if line.startswith("hoard_server_proposals_pending "):
            return float(line.split()[1])
    raise AssertionError("no hoard_server_proposals_pending in /metrics")


def unread_requests(pid, port):
    """Bytes clients sent to `port` that the process has not read yet, over
    its established connections there (the kernel's receive queues)."""
    unread = 0
    for table in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "01" and int(fields[1].split(":")[1], 16) == port:
                    unread += int(fields[4].split(":")[1], 16)
    return unread


@unittest.skipIf(held_store.why_not(), held_store.why_not())
class HeldStoreTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.u = Unicorv()
        try:
            self.u.start()
        except BaseException:
            self.u.close()
            self.work.cleanup()
            raise

    def tearDown(self):
        self.u.close()
        self.work.cleanup()

    def made(self, path, body):
        s, b = self.u.request("POST", path, body)
        self.assertEqual(s, 201, b)
        return b

    def users(self, role, names):
        """Client contexts of `names`, bound to `role`, once each may list
        the services."""
        return bigmaps.allowed_users(self.u, self.work.name, role + "-users", names, SERVICES, role=role)

    def hold_and_write(self, writes, reached, prompt_reads=()):
        """Holds the store and sends each of `writes` (client context or None
        for the administrator, method, path, body, check of the answer's
        body) on its own connection; `reached(before)` answers whether every
        write reached its wait, `before` the pending proposals before. Then
        the checks above, and `prompt_reads` [(who, context, path)] each
        answered 200 within PROMPT; once the store goes on, every write is
        answered 2xx and its check holds."""
        conns = [http.client.HTTPSConnection("localhost", self.u.port, context=ctx or self.u.context(), timeout=300)
                 for ctx, *_ in writes]
        for c in conns:
            c.connect()
        answers = [None] * len(writes)

        def write(i):
            _, method, path, body, _ = writes[i]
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
            until("every write to reach its wait", lambda: reached(before), 60, pause=0.5)
            handlers = threads.named(self.u.proc.pid, "api-handler")
            self.assertLessEqual(handlers, HANDLER_THREADS,
                                 "%d handler threads while %d writes wait for the store" % (handlers, len(writes)))
            # What a burst of requests started idles and ends.
            threads.until_fewer(self.u.proc.pid, "api-handler", HANDLER_THREADS // 2,
                                "the handler threads to go while the writes wait", 30)
            self.assertEqual([a for a in answers if a is not None], [], "answered while the store was held")
            s, b = self.u.request("GET", "/version")
            self.assertEqual(s, 200, b)
            for who, ctx, path in prompt_reads:
                start = time.monotonic()
                status = bigmaps.status_of(self.u.port, ctx, path)
                self.assertEqual(status, 200, (who, path))
                self.assertLess(time.monotonic() - start, PROMPT, (who, path))
        finally:
            held.go()
        for t in clients:
            t.join(120)
        for (_, method, path, _, check), answer in zip(writes, answers):
            self.assertIsNotNone(answer, "%s %s never answered" % (method, path))
            status, text = answer
            self.assertIn(status, (200, 201), "%s %s: %s" % (method, path, text))
            self.assertTrue(check(json.loads(text)), "%s %s: %s" % (method, path, text))
        for c in conns:
            c.close()

    def test_writes_waiting_for_the_store_hold_no_handler_thread(self):
        writes = []
        for i in range(EACH):
            ns = "gone-%d" % i
            self.made("/api/v1/namespaces", {"metadata": {"name": ns}})
            for k in range(2):
                self.made("/api/v1/namespaces/%s/configmaps" % ns, {"metadata": {"name": "cm-%d" % k}})
            writes.append((None, "DELETE", "/api/v1/namespaces/%s/configmaps" % ns, None,
                           lambda b: sorted(m["metadata"]["name"] for m in b["items"]) == ["cm-0", "cm-1"]))
        for i in range(EACH):
            ns = self.made("/api/v1/namespaces", {"metadata": {"name": "kept-%d" % i}})
            ns["metadata"]["labels"] = {"v": "new"}
            writes.append((None, "PUT", "/api/v1/namespaces/kept-%d" % i, ns,
                           lambda b: b["metadata"]["labels"] == {"v": "new"}))
        for i in range(EACH):
            svc = self.made(SERVICES, {"metadata": {"name": "svc-%d" % i}, "spec": {"ports": [{"port": 80}]}})
            svc["spec"]["ports"][0]["port"] = 81
            writes.append((None, "PUT", SERVICES + "/svc-%d" % i, svc,
                           lambda b: b["spec"]["ports"][0]["port"] == 81))
        # A collection delete's first delete, and each update, is one
        # proposal waiting.
        self.hold_and_write(writes, lambda before: pending_proposals(self.u) >= before + len(writes))

    def test_service_writes_that_take_addresses_and_ports_hold_no_handler_thread(self):
        writers = self.users("edit", WRITERS)
        viewers = self.users("view", ["fifth", "system:corv-scheduler"])
        writes = []
        for n, user in enumerate(WRITERS):
            ctx = writers[user]
            for i in range(4):
                name = "%s-%d" % (user, i)
                # A new service takes the next cluster IP.
                writes.append((ctx, "POST", SERVICES, {"metadata": {"name": "new-" + name},
                                                       "spec": {"ports": [{"port": 80}]}},
                               lambda b: b["spec"].get("clusterIP", "") not in ("", "None")))
                # A removed one gives its address back.
                self.made(SERVICES, {"metadata": {"name": "old-" + name}, "spec": {"ports": [{"port": 80}]}})
                writes.append((ctx, "DELETE", SERVICES + "/old-" + name, None,
                               lambda b: b.get("status") == "Success"))
                # A type change takes a node port.
                svc = self.made(SERVICES, {"metadata": {"name": "np-" + name}, "spec": {"ports": [{"port": 80}]}})
                svc["spec"]["type"] = "NodePort"
                writes.append((ctx, "PUT", SERVICES + "/np-" + name, svc,
                               lambda b: b["spec"]["ports"][0].get("nodePort", 0) > 0))
        listed = SERVICES + "?resourceVersion=0"
        prompt = [("the administrator", self.u.context(), listed),
                  ("the scheduler", viewers["system:corv-scheduler"], listed),
                  ("a fifth user", viewers["fifth"], listed)]
        # Changes of a range record wait in turn, so at least one waits in the
        # store; the server has read every request.
        self.hold_and_write(writes, lambda before: pending_proposals(self.u) >= before + 1 and
                            unread_requests(self.u.proc.pid, self.u.port) == 0, prompt)
        # Every address and node port was handed out once.
        s, b = self.u.request("GET", SERVICES)
        self.assertEqual(s, 200, b)
        ips = [i["spec"]["clusterIP"] for i in b["items"]]
        self.assertEqual(len(ips), len(set(ips)), ips)
        ports = [p["nodePort"] for i in b["items"] for p in i["spec"]["ports"] if p.get("nodePort")]
        self.assertEqual(len(ports), len(WRITERS) * 4)
        self.assertEqual(len(ports), len(set(ports)), ports)


if __name__ == "__main__":
    unittest.main()
