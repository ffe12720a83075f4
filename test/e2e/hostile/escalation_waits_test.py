"""Binding writes whose escalation check waits on a silent authorization
webhook (after Node and RBAC), on the real unicorv binary.

Four users "binder-N" may create and update role bindings in the
namespace "small", but hold none of the rights of the cluster role "edit".
So a binding of "edit" they write is allowed only when the authorizer lets
them "bind" it: RBAC does not, and the webhook holds every "bind" review
of theirs unanswered. Each sends 12 creates and 4 updates of such
bindings, each on a connection of its own, with a time-out of 25 s
(shorter than the webhook call's own 30 s).

While the webhook holds all 64 reviews the writes wait holding no handler
thread: the process's `api-handler` threads fall below 16, well within the
pool's budget of 32, none of the writes is answered, and the
administrator's, a component's (the scheduler's identity) and a fifth
user's small lists are answered, and the administrator's small binding
write too. Each waiting write then ends at its deadline with 504. Before,
each write held its handler for the whole wait, and the pool started one
thread per write past its budget."""
import json
import os
import select
import socket
import tempfile
import unittest

from lib import bigmaps, threads
from lib.review_hook import ReviewHook
from lib.wait import until

USERS, CREATES, UPDATES = 4, 12, 4
FEW_THREADS = 16
RBAC = "/apis/rbac.authorization.cvz.internal/v1beta1"
BINDINGS = RBAC + "/namespaces/small/rolebindings"
# Shorter than the webhook client's own time-out (30 s): the request's deadline ends the wait.
TIMEOUT = "25s"


def review_key(spec):
    return "%s/%s" % (spec.get("user", ""), spec.get("resourceAttributes", {}).get("verb", ""))


def binding(name, role="edit"):
    return {"apiVersion": "rbac.authorization.cvz.internal/v1beta1", "kind": "RoleBinding",
            "metadata": {"name": name, "namespace": "small"},
            "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "ClusterRole", "name": role},
            "subjects": [{"kind": "User", "name": "someone"}]}


class EscalationWaitsTest(bigmaps.ViewersTest):
    VIEWERS = ("system:corv-scheduler", "fifth")

    @classmethod
    def setUpClass(cls):
        cls.hook = ReviewHook("SubjectAccessReview", review_key,
                              lambda k: k.startswith("binder-") and k.endswith("/bind"),
                              lambda k: {"allowed": False, "reason": "the hook says no"}, USERS * (CREATES + UPDATES))
        cls.conf_dir = tempfile.TemporaryDirectory()
        config = os.path.join(cls.conf_dir.name, "hook.corvconfig")
        with open(config, "w") as f:
            f.write(cls.hook.config("authorize"))
        cls.ARGS = ("--extra-config", "apiserver.Authorization.Mode=Node,RBAC,Webhook",
                    "--extra-config", "apiserver.Authorization.WebhookConfigFile=" + config)
        try:
            super().setUpClass()
            cls.grant_binding_writes()
        except BaseException:
            super().tearDownClass()
            cls.hook.close()
            cls.conf_dir.cleanup()
            raise

    @classmethod
    def grant_binding_writes(cls):
        """The binders may write role bindings in "small", and nothing else;
        each has one binding of "view" there (made by the administrator) to
        update."""
        u = cls.u
        s, b = u.request("POST", RBAC + "/namespaces/small/roles", {
            "metadata": {"name": "binding-writer"},
            "rules": [{"apiGroups": ["rbac.authorization.cvz.internal"], "resources": ["rolebindings"],
                       "verbs": ["create", "update", "get"]}]})
        assert s == 201, (s, b)
        names = ["binder-%d" % i for i in range(USERS)]
        s, b = u.request("POST", BINDINGS, {
            "metadata": {"name": "binding-writers"},
            "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "Role", "name": "binding-writer"},
            "subjects": [{"kind": "User", "name": n} for n in names]})
        assert s == 201, (s, b)
        for i in range(USERS):
            for j in range(UPDATES):
                s, b = u.request("POST", BINDINGS, binding("kept-%d-%d" % (i, j), role="view"))
                assert s == 201, (s, b)
        cls.binders = {n: cls.context_for(n) for n in names}
        # The authorizer reads bindings through an informer.
        for n in names:
            until("the binding writers' role to take for " + n,
                  lambda: bigmaps.status_of(u.port, cls.binders[n], BINDINGS + "/kept-0-0") == 200, 60)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.hook.close()
        cls.conf_dir.cleanup()

    def send(self, ctx, method, path, body):
        raw = socket.create_connection(("127.0.0.1", self.u.port), timeout=120)
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        data = json.dumps(body).encode()
        s.sendall(("%s %s?timeout=%s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                   "Accept: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                   % (method, path, TIMEOUT, len(data))).encode() + data)
        return s

    def test_binding_writes_waiting_on_a_silent_webhook_hold_no_handler_thread(self):
        conns = []
        try:
            for i in range(USERS):
                ctx = self.binders["binder-%d" % i]
                for j in range(CREATES):
                    conns.append(self.send(ctx, "POST", BINDINGS, binding("made-%d-%d" % (i, j))))
                for j in range(UPDATES):
                    name = "kept-%d-%d" % (i, j)
                    conns.append(self.send(ctx, "PUT", BINDINGS + "/" + name, binding(name)))
            until("the webhook to hold every bind review",
                  lambda: self.hook.count("binder-") >= USERS * (CREATES + UPDATES), 60)
            counts = []

            def few():
                ready, _, _ = select.select(conns, [], [], 0)
                self.assertEqual(len(ready), 0, "writes answered before the handler threads went: %r" % counts[-6:])
                counts.append(threads.named(self.u.proc.pid, "api-handler"))
                return counts[-1] < FEW_THREADS
            until("the handler threads to go while the writes wait", few, 60, pause=0.5)
            self.assert_others_answered([self.SMALL], 2)
            s, b = self.u.request("POST", BINDINGS, binding("by-the-administrator"))
            self.assertEqual(s, 201, b)
            ready, _, _ = select.select(conns, [], [], 0)
            self.assertEqual(len(ready), 0, "writes answered before their deadline")
            for s in conns:
                got = b""
                while True:
                    d = s.recv(65536)
                    if not d:
                        break
                    got += d
                self.assertTrue(got.startswith(b"HTTP/1.1 504"), got[:300])
                self.assertIn(b"request did not complete within allowed duration", got)
        finally:
            for s in conns:
                s.close()
        # None of the refused bindings was written.
        for i in range(USERS):
            s, _ = self.u.request("GET", BINDINGS + "/made-%d-0" % i)
            self.assertEqual(s, 404)
            s, b = self.u.request("GET", BINDINGS + "/kept-%d-0" % i)
            self.assertEqual(b["roleRef"]["name"], "view")


if __name__ == "__main__":
    unittest.main()
