"""Four users with the edit role, each in a namespace of its own, delete
seventeen pods each whose pre-stop hooks hang (an HTTP hook to a server that
takes the connection and never answers, within an hour's grace period), on
the real unicorv binary with the pods on the test bed's private engine. A
pod's stop waits for its hooks on the thread of the pod's sync, and the node
agent runs its pods' syncs on a pool of 64 threads shared out by the pod's
namespace: a share for each, a quarter kept for the cluster's own pods, the
small room. So while the four users' stops wait, an administrator's new pod,
a system pod and a fifth user's new pod still start, and the fifth user and
the administrator read their pods' logs. Before, the pool was one line for
everyone: the four users' 68 stops took all 64 threads, and every other
pod's sync waited behind them for their hour."""
import http.client
import json
import socket
import threading
import unittest

from lib import node
from lib.certs import user_context
from lib.node import BUSYBOX
from lib.wait import until

USERS = ["syncer-%d" % i for i in range(4)]
FIFTH = "fifth"
# Past the agent's 64 sync threads, four users together.
PODS_PER_USER = 17
HANG_GRACE = 3600
SYSTEM = "corv-system"
RBAC = "/apis/rbac.authorization.cvz.internal/v1beta1"
# The four namespaces' stops the agent runs at once: an eighth of the sync
# threads each.
STOPS_UNDER_WAY = 4 * 8
GREETING = "started and waiting"


def ns_of(user):
    return "ns-" + user


class Silent:
    """A loopback server that takes each connection and never answers; it
    keeps them until closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(c)

    def count(self):
        with self.lock:
            return len(self.held)

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.held:
                c.close()


class User:
    """An identity's requests over HTTPS (Python's http.client)."""

    def __init__(self, port, ctx):
        self.port, self.ctx = port, ctx

    def request(self, method, path, body=None):
        c = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=60)
        try:
            headers = {"Accept": "application/json"}
            data = None
            if body is not None:
                data = json.dumps(body).encode()
                headers["Content-Type"] = "application/json"
            c.request(method, path, body=data, headers=headers)
            r = c.getresponse()
            raw = r.read()
            try:
                return r.status, json.loads(raw)
            except ValueError:
                return r.status, raw.decode("utf-8", "replace")
        finally:
            c.close()


def hanging(name, port):
    body = node.pod_body(name, [{"name": "c", "image": BUSYBOX, "imagePullPolicy": "Never",
                                 "command": ["sleep", "3600"],
                                 "lifecycle": {"preStop": {"httpGet": {"host": "127.0.0.1", "port": port,
                                                                       "path": "/" + name}}}}])
    body["spec"]["terminationGracePeriodSeconds"] = HANG_GRACE
    return body


def greeter(name):
    return node.pod_body(name, [{"name": "c", "image": BUSYBOX, "imagePullPolicy": "Never",
                                 "command": ["sh", "-c", "echo %s; exec sleep 3600" % GREETING]}])


class SyncSharesTest(node.BedCase):
    @classmethod
    def prepare(cls):
        cls.silent = Silent()
        cls.users = {}
        for who in USERS + [FIFTH]:
            ns = ns_of(who)
            cls.u.namespace(ns)
            s, b = cls.u.request("POST", "%s/namespaces/%s/rolebindings" % (RBAC, ns), {
                "metadata": {"name": "edit-" + who},
                "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "ClusterRole", "name": "edit"},
                "subjects": [{"kind": "User", "name": who}]})
            if s != 201:
                raise AssertionError("binding of %s: %s %r" % (who, s, b))
            cls.users[who] = User(cls.u.port, user_context(cls.work.name, who, cls.u.cert("ca.crt"),
                                                           cls.u.cert("ca.key")))
        for who, user in cls.users.items():
            path = "/api/v1/namespaces/%s/pods" % ns_of(who)
            until("%s allowed to list its pods" % who, lambda user=user, path=path: user.request("GET", path)[0] == 200)
        cls.admin = cls.u

    @classmethod
    def tearDownClass(cls):
        # The hooks' connections end first, so the pods' stops do not wait.
        cls.silent.close()
        super().tearDownClass()

    @staticmethod
    def phase(who, ns, name):
        s, p = who.request("GET", "/api/v1/namespaces/%s/pods/%s" % (ns, name))
        return p.get("status", {}).get("phase") if s == 200 else None

    def make(self, who, ns, body):
        node.post(who, "/api/v1/namespaces/%s/pods" % ns, body)

    def log_of(self, who, ns, name):
        s, b = who.request("GET", "/api/v1/namespaces/%s/pods/%s/log" % (ns, name))
        return b if s == 200 else None

    def test_four_users_stops_waiting_on_hooks_leave_others_their_pods_syncs(self):
        names = ["hang-%d" % i for i in range(PODS_PER_USER)]
        for who in USERS:
            for n in names:
                self.make(self.users[who], ns_of(who), hanging(n, self.silent.port))
        self.make(self.users[FIFTH], ns_of(FIFTH), greeter("before"))
        for who in USERS:
            for n in names:
                until("%s's pod %s running" % (who, n),
                      lambda who=who, n=n: self.phase(self.users[who], ns_of(who), n) == "Running", timeout=300)
        until("the fifth user's first pod running",
              lambda: self.phase(self.users[FIFTH], ns_of(FIFTH), "before") == "Running", timeout=120)

        for who in USERS:
            for n in names:
                s, b = self.users[who].request("DELETE", "/api/v1/namespaces/%s/pods/%s" % (ns_of(who), n))
                self.assertEqual(s, 200, (who, n, b))
        # The stops under way wait on their hooks.
        until("the hanging hooks under way", lambda: self.silent.count() >= STOPS_UNDER_WAY, timeout=120)

        # Pods of others, made while those stops wait.
        self.make(self.admin, "default", greeter("admin-pod"))
        self.make(self.admin, SYSTEM, greeter("system-pod"))
        self.make(self.users[FIFTH], ns_of(FIFTH), greeter("after"))
        for who, ns, name, what in ((self.admin, "default", "admin-pod", "the administrator's pod"),
                                    (self.admin, SYSTEM, "system-pod", "the system pod"),
                                    (self.users[FIFTH], ns_of(FIFTH), "after", "the fifth user's new pod")):
            try:
                until(what + " running", lambda who=who, ns=ns, name=name: self.phase(who, ns, name) == "Running",
                      timeout=120)
            except AssertionError as e:
                raise AssertionError("%s (hooks waiting: %d)" % (e, self.silent.count())) from None
        # Their small requests: a log each, the fifth user's get and list.
        for who, ns, name in ((self.admin, "default", "admin-pod"), (self.users[FIFTH], ns_of(FIFTH), "after"),
                              (self.users[FIFTH], ns_of(FIFTH), "before")):
            until("the log of %s/%s" % (ns, name),
                  lambda who=who, ns=ns, name=name: GREETING in (self.log_of(who, ns, name) or ""), timeout=60)
        fifth = self.users[FIFTH]
        s, p = fifth.request("GET", "/api/v1/namespaces/%s/pods/after" % ns_of(FIFTH))
        self.assertEqual(s, 200, p)
        s, lst = fifth.request("GET", "/api/v1/namespaces/%s/pods" % ns_of(FIFTH))
        self.assertEqual(s, 200, lst)
        self.assertEqual(sorted(i["metadata"]["name"] for i in lst["items"]), ["after", "before"])
        # And the four users' stops still wait on their hooks meanwhile.
        for who in USERS:
            s, lst = self.users[who].request("GET", "/api/v1/namespaces/%s/pods" % ns_of(who))
            self.assertEqual(s, 200, lst)
            self.assertEqual(len(lst["items"]), PODS_PER_USER, who)


if __name__ == "__main__":
    unittest.main()
