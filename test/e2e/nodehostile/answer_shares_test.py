"""Eight users each open 40 follows of a pod's 16 MB log on the node
agent's port and read nothing (4 KB receive buffers), on the real unicorv
binary with the pod on the test bed's private engine and the agent's
budget of unread answers set to 64 MB: each follow's queue holds at least
256 KB, so together they would hold more than the budget. The budget gives
each user a share and keeps a part for the API server's own requests and
the last of the users' part for users holding little, so once six of the
eight have their next small answer refused (each at its share, or the
users' part full), one more user's small answer and the API server's own
are still answered."""
import http.client
import socket
import ssl
import tempfile
import unittest

from lib import node, nodebed
from lib.certs import user_context
from lib.node import BUSYBOX
from lib.wait import until

POD = "flood"
LINES = 16000
SCRIPT = "yes $(head -c 1000 /dev/zero | tr '\\0' x) | head -n %d; echo done; sleep 3600" % LINES
HELD_MB = 64
# The users' part of the budget (a quarter is kept) in users' shares (an eighth).
FULL = (HELD_MB - HELD_MB // 4) // (HELD_MB // 8)
USERS = ["flooder-%d" % i for i in range(8)]
FOLLOWS = 40
LOG = "/containerLogs/default/%s/c" % POD
RBAC = "/apis/rbac.authorization.cvz.internal/v1beta1/"


class AnswerSharesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = nodebed.shared_engine()
        cls.u = node.agent(cls.engine.endpoint)
        cls.work = tempfile.TemporaryDirectory()
        try:
            node.start(cls.u, settings=["HeldAnswerMB=%d" % HELD_MB])
            node.post(cls.u, "/api/v1/namespaces/default/pods", node.pod_body(POD, [
                {"name": "c", "image": BUSYBOX, "imagePullPolicy": "Never", "command": ["sh", "-c", SCRIPT]}]))
            node.post(cls.u, RBAC + "clusterroles", {
                "metadata": {"name": "node-proxy"},
                "rules": [{"apiGroups": [""], "resources": ["nodes/proxy"], "verbs": ["get"]}]})
            node.post(cls.u, RBAC + "clusterrolebindings", {
                "metadata": {"name": "node-proxy"},
                "roleRef": {"apiGroup": "rbac.authorization.cvz.internal", "kind": "ClusterRole", "name": "node-proxy"},
                "subjects": [{"kind": "User", "name": n} for n in USERS + ["late"]]})
            cls.ctxs = {n: user_context(cls.work.name, n, cls.u.cert("ca.crt"), cls.u.cert("ca.key"))
                        for n in USERS + ["late"]}
            api = ssl.create_default_context(cafile=cls.u.cert("ca.crt"))
            api.load_cert_chain(cls.u.cert("apiserver.crt"), cls.u.cert("apiserver.key"))
            cls.ctxs["apiserver"] = api
            for ctx in cls.ctxs.values():
                ctx.check_hostname = False
            def answer(who, path):
                # The launcher calls the agent ready once it runs, before
                # its port may listen: a refused connection is asked again.
                try:
                    return cls.get(who, path)
                except OSError:
                    return None, None
            until("the whole log written", lambda: answer("apiserver", LOG + "?tailLines=1") == (200, "done\n"))
            # The agent asks the API server, whose authorizer reads the
            # binding through an informer.
            for n in USERS + ["late"]:
                until("%s allowed at the agent" % n, lambda: answer(n, "/pods")[0] == 200)
        except BaseException:
            cls.u.close()
            cls.work.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.work.cleanup()

    @classmethod
    def get(cls, who, path):
        c = http.client.HTTPSConnection("127.0.0.1", cls.u.corvlet_port, context=cls.ctxs[who], timeout=60)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def follow_unread(self, who):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(60)
        s.connect(("127.0.0.1", self.u.corvlet_port))
        t = self.ctxs[who].wrap_socket(s, server_hostname="localhost")
        t.sendall(("GET %s?follow=true HTTP/1.1\r\nHost: localhost\r\n\r\n" % LOG).encode())
        return t

    def test_users_filling_the_budget_leave_another_user_and_the_api_server_their_answers(self):
        held = []
        try:
            for who in USERS:
                for _ in range(FOLLOWS):
                    held.append(self.follow_unread(who))
            # Each refused flooder holds its share, or the users' part is
            # full: as many refused as there are shares in that part means
            # it is full either way.
            until("%d flooders' small answers refused" % FULL,
                  lambda: sum(self.get(who, "/pods")[0] == 429 for who in USERS) >= FULL)
            for who in ["late", "apiserver"]:
                s, b = self.get(who, "/pods")
                self.assertEqual(s, 200, "%s: %s" % (who, b))
                self.assertIn('"kind":"PodList"', b.replace(" ", ""))
        finally:
            for t in held:
                t.close()
        self.assertIsNone(self.u.proc.poll(), "the process ended")


if __name__ == "__main__":
    unittest.main()
