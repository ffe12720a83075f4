"""Creates in namespaces with a resource quota, on the real unicorv binary.
The administrator gives each of four users with the `edit` role a namespace
with a quota on config maps; each user then keeps sixteen creates of config
maps going there at once. The charges of one quota take turns (each writes
the quota's status through this server), so most of these creates wait for
their quota's turn; the API server has 32 handler threads for everyone, and
the 64 waits must hold none:

- every flood create is answered 201 (none waits past its request's
  deadline);
- meanwhile the administrator's, the scheduler's identity's and a fifth
  user's lists at version 0 (reads that need a handler thread) are answered
  200, and the fifth user's create in its own namespace with a quota 201.

Before, each create waited for its quota's turn on a handler thread: the 64
held all 32, the charge holding the turn waited for a handler thread of its
own to write the quota, and nothing was answered until the waiting creates'
deadline (60 s) passed: the administrator's list took 59 to 119 s and the
flood's creates were answered 504."""
import http.client
import json
import threading
import unittest

from lib import bigmaps

USERS = ["quota-%d" % i for i in range(4)]
PER_USER = 16
TRIES = 3
READS = [bigmaps.ViewersTest.SMALL + "?resourceVersion=0"]


def maps(user):
    return "/api/v1/namespaces/%s-ns/configmaps" % user


def create(port, ctx, user):
    """One create of a small config map with a generated name; its status."""
    c = http.client.HTTPSConnection("localhost", port, context=ctx, timeout=180)
    try:
        c.request("POST", maps(user), json.dumps({"apiVersion": "v1", "kind": "ConfigMap",
                                                  "metadata": {"generateName": "m-"}, "data": {"a": "b"}}),
                  {"Content-Type": "application/json", "Accept": "application/json"})
        r = c.getresponse()
        body = r.read()
        return r.status, body[:300]
    except (OSError, http.client.HTTPException) as e:
        return None, repr(e)
    finally:
        c.close()


class QuotaTurnsTest(bigmaps.ViewersTest):
    VIEWERS = ["fifth", "system:corv-scheduler"]

    def setUp(self):
        for user in USERS + ["fifth"]:
            self.u.namespace(user + "-ns")
            s, b = self.u.request("POST", "/api/v1/namespaces/%s-ns/resourcequotas" % user, {
                "apiVersion": "v1", "kind": "ResourceQuota", "metadata": {"name": "maps"},
                "spec": {"hard": {"configmaps": "100000"}}})
            self.assertEqual(s, 201, b)
        self.editors = {}
        for user in USERS + ["fifth"]:
            self.editors.update(bigmaps.allowed_users(self.u, self.work.name, user + "-edit", [user], maps(user),
                                                      role="edit"))
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.statuses = {}  # status -> count
        self.refused = []  # the first few answers other than 201

    def flood(self, user):
        while not self.stopping.is_set():
            status, body = create(self.u.port, self.editors[user], user)
            with self.lock:
                self.statuses[status] = self.statuses.get(status, 0) + 1
                if status != 201 and len(self.refused) < 3:
                    self.refused.append((user, status, body))

    def assert_flood_created(self):
        with self.lock:
            self.assertEqual(self.refused, [], self.statuses)

    def test_creates_waiting_for_their_quotas_turn_hold_no_handler_thread(self):
        clients = [threading.Thread(target=self.flood, args=(user,), daemon=True)
                   for user in USERS for _ in range(PER_USER)]
        for t in clients:
            t.start()
        try:
            for _ in range(TRIES):
                self.assert_others_answered(READS, 1)
                status, body = create(self.u.port, self.editors["fifth"], "fifth")
                self.assertEqual(status, 201, body)
                self.assert_flood_created()
        finally:
            self.stopping.set()
            for t in clients:
                t.join(180)
        self.assert_flood_created()
        with self.lock:
            self.assertGreater(self.statuses.get(201, 0), len(clients), self.statuses)


if __name__ == "__main__":
    unittest.main()
